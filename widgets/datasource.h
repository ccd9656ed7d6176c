#pragma once

#include <QObject>

class QAbstractItemView;
class ProcessListModel;
class ProcessListSortModel;
class ResultSet;

// The data link `DataSource1`: feeds a result set's rows to a view through the process
// list model and a sorting proxy, and keeps the view's current row and the result set's
// current record together both ways. When the set opens, the view's focus goes to the
// set's current record.
class DataSource : public QObject
{
    Q_OBJECT
public:
    explicit DataSource(ResultSet *dataSet, QObject *parent = nullptr);

    [[nodiscard]] ResultSet *dataSet() const { return m_dataSet; }
    [[nodiscard]] ProcessListModel *model() const { return m_model; }
    [[nodiscard]] ProcessListSortModel *sortModel() const { return m_sortModel; }

    // Shows the rows in `view` (one view at a time).
    void attach(QAbstractItemView *view);

private:
    void focusCurrentRecord();
    void viewRowChanged();

    ResultSet *m_dataSet;
    ProcessListModel *m_model;
    ProcessListSortModel *m_sortModel;
    QAbstractItemView *m_view = nullptr;
};
