#pragma once

#include <QTableView>

// The process list's table view: draws the empty-list text while it has no rows, and
// reports a double-click anywhere in its data area, on a row or not.
class ProcessListView : public QTableView
{
    Q_OBJECT
    Q_PROPERTY(QString emptyText READ emptyText WRITE setEmptyText)
public:
    explicit ProcessListView(QWidget *parent = nullptr);

    // The fifteen columns' widths, the header's behaviour and the row height; call once
    // the model and the font are set.
    void setupColumns();

    [[nodiscard]] QString emptyText() const { return m_emptyText; }
    void setEmptyText(const QString &text);

signals:
    // Raised after the view has handled the double-click (which focuses the row hit).
    void dblClick();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;

private:
    QString m_emptyText;
};

// One column of the view as a named object, so that columns can be found by their
// names; `logicalIndex` is the model column it shows.
class GridColumn : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString fieldName READ fieldName CONSTANT)
    Q_PROPERTY(int logicalIndex READ logicalIndex CONSTANT)
public:
    GridColumn(const char *name, const QString &fieldName, int logicalIndex, QObject *parent);
    [[nodiscard]] QString fieldName() const { return m_fieldName; }
    [[nodiscard]] int logicalIndex() const { return m_logicalIndex; }

private:
    QString m_fieldName;
    int m_logicalIndex;
};

// The grid's level: names the view it shows.
class GridLevel : public QObject
{
    Q_OBJECT
public:
    GridLevel(const char *name, QAbstractItemView *gridView, QObject *parent);
    [[nodiscard]] QAbstractItemView *gridView() const { return m_gridView; }

private:
    QAbstractItemView *m_gridView;
};
