#pragma once

#include <QAbstractTableModel>
#include <QSortFilterProxyModel>
#include <QVector>

class BlockingForest;
class ResultSet;

// The process list's fifteen columns over the rows of an open result set. Cells are
// read from the result set when asked for; nothing is copied. The model resets
// whenever the result set opens or closes.
class ProcessListModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    // Typed value of a cell for sorting: null, qint64, double, QDateTime or QString.
    static constexpr int SortRole = Qt::UserRole + 1;

    explicit ProcessListModel(ResultSet *dataSet, QObject *parent = nullptr);

    // A value as a cell shows it: one line (the viewer shows the line breaks).
    [[nodiscard]] static QString cellText(const QVariant &value);

    [[nodiscard]] ResultSet *dataSet() const { return m_dataSet; }
    // Who blocks whom among the rows, for the rows' tooltips: a victim names its blocker
    // (that much the row itself tells), a head the sessions it holds up. Not owned; may
    // be null.
    void setForest(const BlockingForest *forest) { m_forest = forest; }
    // The result column that list column `column` shows, or -1 when the result lacks it.
    [[nodiscard]] int fieldIndex(int column) const { return m_fieldIndex.value(column, -1); }
    // The cell's value as the result set holds it; a null QVariant for a missing field.
    [[nodiscard]] const QVariant &value(int row, int column) const;

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

private:
    void reload();
    [[nodiscard]] QString toolTip(int row) const;

    ResultSet *m_dataSet;
    int m_rows = 0;                 // rows as last announced to views
    QVector<int> m_fieldIndex;      // list column -> result column
    int m_spidField = -1;
    int m_blockerField = -1;
    const BlockingForest *m_forest = nullptr;
};

// Sorts by the typed values of ProcessListModel: nulls first, numbers as numbers,
// datetimes as datetimes, text by code point.
class ProcessListSortModel : public QSortFilterProxyModel
{
    Q_OBJECT
public:
    using QSortFilterProxyModel::QSortFilterProxyModel;

protected:
    bool lessThan(const QModelIndex &left, const QModelIndex &right) const override;
};
