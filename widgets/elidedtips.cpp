/*
 * Watches a view's viewport and answers tooltip events itself: a cell's full display text is shown
 * only when it doesn't fit the cell. Cells with their own tooltip go to the view as usual.
 */
#include "elidedtips.h"

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QToolTip>

// Parented to the view, so the filter is deleted with it.
ElidedTips::ElidedTips(QAbstractItemView *view) : QObject(view), m_view(view) {}

void ElidedTips::install(QAbstractItemView *view)
{
    view->viewport()->installEventFilter(new ElidedTips(view));
}

bool ElidedTips::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::ToolTip)
        return QObject::eventFilter(watched, event);
    const auto *help = static_cast<QHelpEvent *>(event);
    const QModelIndex index = m_view->indexAt(help->pos());
    if (!index.isValid() || !index.data(Qt::ToolTipRole).toString().isEmpty())
        return QObject::eventFilter(watched, event);
    const QString text = index.data(Qt::DisplayRole).toString();
    const QRect cell = m_view->visualRect(index);
    // The text's own margins in a cell are a few pixels each side.
    if (text.isEmpty() || m_view->fontMetrics().horizontalAdvance(text) + 8 <= cell.width()) {
        QToolTip::hideText();
        return true;
    }
    QToolTip::showText(help->globalPos(), text, m_view->viewport(), cell);
    return true;
}
