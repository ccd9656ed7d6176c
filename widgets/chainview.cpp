/*
 * Sets up the tree view for blocking chains: read-only, whole-row single selection, and tooltips
 * for elided cells. setupColumns sizes the columns and keeps the tree expanded after each model
 * reset. mouseDoubleClickEvent turns a double-clicked row into the model's node number.
 */
#include "chainview.h"

#include "chaintreemodel.h"
#include "columns.h"
#include "elidedtips.h"

#include <QHeaderView>
#include <QMouseEvent>

ChainView::ChainView(QWidget *parent) : QTreeView(parent)
{
    setObjectName(QStringLiteral("chainView"));
    setUniformRowHeights(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setAllColumnsShowFocus(true);
    // Double-click belongs to dblClick and must not also fold or unfold a branch.
    setExpandsOnDoubleClick(false);
    ElidedTips::install(this);
}

void ChainView::setupColumns()
{
    QHeaderView *header = this->header();
    header->setSectionsMovable(true);
    header->setStretchLastSection(false);
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    const QStringList &headings = ChainTreeModel::headings();
    // 原因 and 锁定对象 are what is read first; 标志's longer marks are whole in a tooltip.
    const int own[] = {130, 50, 60, 60, 80, 100, 180, 340, 240};
    for (int c = 0; c < headings.size(); ++c) {
        // Columns past the nine fixed widths take the width of the process-list column with the
        // same field, or 80 when none matches.
        int width = c < int(std::size(own)) ? own[c] : 80;
        for (const ListColumn &column : processListColumns())
            if (c >= int(std::size(own)) && column.field == headings[c])
                width = column.width;
        header->resizeSection(c, width);
    }
    // UniqueConnection keeps repeated setupColumns calls from expanding several times per reset.
    if (model())
        connect(model(), &QAbstractItemModel::modelReset, this, &QTreeView::expandAll,
                Qt::UniqueConnection);
}

void ChainView::mouseDoubleClickEvent(QMouseEvent *event)
{
    QTreeView::mouseDoubleClickEvent(event);
    const QModelIndex index = indexAt(event->position().toPoint());
    if (const auto *chain = qobject_cast<const ChainTreeModel *>(model()); chain && index.isValid())
        emit dblClick(chain->nodeOf(index));
}
