/*
 * Links a result set to a view through ProcessListModel and a sort proxy, and keeps both current
 * rows in step. The result set's signals drive focusCurrentRecord, and the view's selection model
 * drives viewRowChanged. Each returns early when the other side is already on that row, which
 * stops the two from feeding back.
 */
#include "datasource.h"

#include "processlistmodel.h"
#include "resultset.h"

#include <QAbstractItemView>
#include <QItemSelectionModel>

DataSource::DataSource(ResultSet *dataSet, QObject *parent)
    : QObject(parent),
      m_dataSet(dataSet),
      m_model(new ProcessListModel(dataSet, this)),
      m_sortModel(new ProcessListSortModel(this))
{
    m_sortModel->setSourceModel(m_model);
    // Sorting reads the model's SortRole, not the displayed text.
    m_sortModel->setSortRole(ProcessListModel::SortRole);
    // Connected after the model's own reload, so the rows are there when this runs.
    connect(m_dataSet, &ResultSet::opened, this, &DataSource::focusCurrentRecord);
    connect(m_dataSet, &ResultSet::currentRowChanged, this, &DataSource::focusCurrentRecord);
}

void DataSource::attach(QAbstractItemView *view)
{
    m_view = view;
    view->setModel(m_sortModel);
    connect(view->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            &DataSource::viewRowChanged);
    focusCurrentRecord();
}

void DataSource::focusCurrentRecord()
{
    if (!m_view)
        return;
    const int row = m_dataSet->currentRow();
    // Nothing is focused for a row outside the model, e.g. -1 when there is no current record.
    if (row < 0 || row >= m_model->rowCount())
        return;
    const QModelIndex target = m_sortModel->mapFromSource(m_model->index(row, 0));
    QItemSelectionModel *selection = m_view->selectionModel();
    if (selection->currentIndex().row() == target.row())
        return;
    // Keeps the user's column; with no current index, column() is -1, so 0 is used.
    const int column = qMax(0, selection->currentIndex().column());
    selection->setCurrentIndex(target.siblingAtColumn(column),
                               QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void DataSource::viewRowChanged()
{
    const QModelIndex current = m_view->selectionModel()->currentIndex();
    if (!current.isValid())
        return;
    // The view's rows are in proxy order; the result set counts source rows.
    const int row = m_sortModel->mapToSource(current).row();
    if (row >= 0 && row != m_dataSet->currentRow())
        m_dataSet->setCurrentRow(row);
}
