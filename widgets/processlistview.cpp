#include "processlistview.h"

#include "columns.h"

#include <QApplication>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>

namespace {

// The focused row is drawn in the selection colour without a focus rectangle.
class RowDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override
    {
        QStyledItemDelegate::initStyleOption(option, index);
        option->state &= ~QStyle::State_HasFocus;
    }

    // As QStyledItemDelegate::paint, but text past the cell's right edge, which the
    // cell clips anyway, is not laid out: a 4 KB statement would cost its whole length
    // on every paint of every visible row.
    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override
    {
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        const int width = opt.rect.width();
        qsizetype keep = width / 2 + 1;
        if (width > 0 && opt.text.size() > keep) {
            if (opt.text.at(keep - 1).isHighSurrogate())
                ++keep;
            const QString prefix = opt.text.left(keep);
            // Kept only when it already reaches the edge, so glyphs of any width are safe.
            if (opt.fontMetrics.horizontalAdvance(prefix) >= width)
                opt.text = prefix;
        }
        const QWidget *widget = opt.widget;
        QStyle *style = widget ? widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);
    }
};

} // namespace

ProcessListView::ProcessListView(QWidget *parent) : QTableView(parent)
{
    setItemDelegate(new RowDelegate(this));
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setTabKeyNavigation(false);
    setWordWrap(false);
    setTextElideMode(Qt::ElideNone);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setCornerButtonEnabled(false);
    verticalHeader()->hide();
    // The row drawn unselected while the view lacks the keyboard focus.
    QPalette p = palette();
    p.setColor(QPalette::Inactive, QPalette::Highlight, p.color(QPalette::Active, QPalette::Base));
    p.setColor(QPalette::Inactive, QPalette::HighlightedText,
               p.color(QPalette::Active, QPalette::Text));
    setPalette(p);
}

void ProcessListView::setupColumns()
{
    QHeaderView *header = horizontalHeader();
    header->setSectionsMovable(true);
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setStretchLastSection(false);
    header->setHighlightSections(false);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // No sort until a header is clicked; the rows keep the procedure's order.
    header->setSortIndicator(-1, Qt::AscendingOrder);
    setSortingEnabled(true);
    // One line of the view's font per row, as compact as the design's grid.
    verticalHeader()->setMinimumSectionSize(1);
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
    const auto &columns = processListColumns();
    for (int c = 0; c < columns.size(); ++c) {
        header->resizeSection(c, columns[c].width);
        if (!findChild<GridColumn *>(QLatin1String(columns[c].objectName),
                                     Qt::FindDirectChildrenOnly))
            new GridColumn(columns[c].objectName, columns[c].field, c, this);
    }
}

void ProcessListView::setEmptyText(const QString &text)
{
    m_emptyText = text;
    viewport()->update();
}

void ProcessListView::paintEvent(QPaintEvent *event)
{
    QTableView::paintEvent(event);
    if (m_emptyText.isEmpty() || (model() && model()->rowCount(rootIndex()) > 0))
        return;
    QPainter painter(viewport());
    painter.setPen(palette().color(QPalette::Disabled, QPalette::Text));
    const QRect area = viewport()->rect().adjusted(4, 8, -4, 0);
    painter.drawText(area, Qt::AlignHCenter | Qt::AlignTop, m_emptyText);
}

void ProcessListView::mouseDoubleClickEvent(QMouseEvent *event)
{
    QTableView::mouseDoubleClickEvent(event);
    if (event->button() == Qt::LeftButton)
        emit dblClick();
}

GridColumn::GridColumn(const char *name, const QString &fieldName, int logicalIndex,
                       QObject *parent)
    : QObject(parent), m_fieldName(fieldName), m_logicalIndex(logicalIndex)
{
    setObjectName(QLatin1String(name));
}

GridLevel::GridLevel(const char *name, QAbstractItemView *gridView, QObject *parent)
    : QObject(parent), m_gridView(gridView)
{
    setObjectName(QLatin1String(name));
}
