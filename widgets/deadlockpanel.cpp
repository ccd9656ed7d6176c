/*
 * Builds the 死锁 tab. load fills m_deadlocks and the table; showSelected parses the selected row's
 * XML into m_graph; draw lays m_graph out in one shared scene, shown by the tab's view and by
 * every window openWindow adds. Each node shape stores its node index as data(0), which is how a
 * selection in the scene finds its statement for txtStatement and how selectNode finds a node's
 * shape.
 */
#include "deadlockpanel.h"

#include "deadlockgraphview.h"
#include "deadlocktext.h"
#include "emptyrangehint.h"
#include "savefile.h"

#include <QFile>
#include <QGraphicsEllipseItem>
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QGraphicsSimpleTextItem>
#include <QGraphicsView>
#include <QHBoxLayout>
#include <QHash>
#include <QHeaderView>
#include <QLineF>
#include <QPen>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTableWidget>
#include <QVBoxLayout>

#include <cmath>

namespace {

// Each axis gives the fraction of the centre-to-target segment needed to reach that side, and the
// smaller fraction is hit first. For a 100×50 box centred at the origin, aimed at (100, 10): x
// needs 50/100 = 0.5 and y needs 25/10 = 2.5, so the result is (50, 5).
QPointF edgePoint(const QRectF &box, const QPointF &towards)
{
    // Where the line from the box's centre towards `towards` leaves the box.
    const QPointF centre = box.center();
    const QLineF line(centre, towards);
    const double dx = std::abs(line.dx()), dy = std::abs(line.dy());
    // A target at the centre has no direction, so the centre is returned before any division.
    if (dx < 1e-6 && dy < 1e-6)
        return centre;
    // A zero component gets 1e9, so only the other axis limits the fraction.
    const double scale = std::min(dx > 0 ? box.width() / 2 / dx : 1e9, dy > 0 ? box.height() / 2 / dy : 1e9);
    // Capping at 1 returns `towards` itself when it lies inside the box.
    return centre + QPointF(line.dx(), line.dy()) * std::min(scale, 1.0);
}

bool overlapsAny(const QRectF &rect, const QVector<QRectF> &taken)
{
    // `taken` holds every box and every label ground placed so far.
    return std::any_of(taken.begin(), taken.end(), [&rect](const QRectF &r) { return r.intersects(rect); });
}

} // namespace

DeadlockPanel::DeadlockPanel(QWidget *parent) : QWidget(parent)
{
    // Five fixed columns; load sets the row count.
    lstDeadlocks = new QTableWidget(0, 5, this);
    lstDeadlocks->setObjectName(QStringLiteral("lstDeadlocks"));
    lstDeadlocks->setHorizontalHeaderLabels({QStringLiteral("时间"), QStringLiteral("服务器"), QStringLiteral("牺牲者"),
                                             QStringLiteral("对象"), QStringLiteral("同类次数")});
    lstDeadlocks->setSelectionBehavior(QAbstractItemView::SelectRows);
    lstDeadlocks->setSelectionMode(QAbstractItemView::SingleSelection);
    lstDeadlocks->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lstDeadlocks->verticalHeader()->hide();
    lstDeadlocks->horizontalHeader()->setStretchLastSection(true);
    m_scene = new QGraphicsScene(this);
    graphView = new DeadlockGraphView(m_scene, this);
    graphView->setObjectName(QStringLiteral("graphView"));
    graphView->setToolTip(QStringLiteral("Ctrl+滚轮缩放，拖动平移"));
    txtStatement = new QPlainTextEdit(this);
    txtStatement->setObjectName(QStringLiteral("txtStatement"));
    txtStatement->setReadOnly(true);
    txtStatement->setPlaceholderText(QStringLiteral("选中图中的进程，显示它的语句"));
    btnExport = new QPushButton(QStringLiteral("导出 .xdl…"), this);
    btnExport->setObjectName(QStringLiteral("btnExport"));
    // Export and the window button need a selected row; showSelected switches them on and off.
    btnExport->setEnabled(false);
    btnFit = new QPushButton(QStringLiteral("适合窗口"), this);
    btnFit->setObjectName(QStringLiteral("btnFit"));
    btnWindow = new QPushButton(QStringLiteral("在新窗口中打开"), this);
    btnWindow->setObjectName(QStringLiteral("btnWindow"));
    btnWindow->setEnabled(false);

    // The graph takes most of the tab; the list and the statement what it needs to be read.
    auto *split = m_split = new QSplitter(Qt::Vertical, this);
    split->setObjectName(QStringLiteral("splitDeadlock"));
    split->addWidget(lstDeadlocks);
    split->addWidget(graphView);
    split->addWidget(txtStatement);
    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 1);
    split->setStretchFactor(2, 0);
    lstDeadlocks->setMinimumHeight(70);
    txtStatement->setMinimumHeight(40);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(btnFit);
    buttons->addWidget(btnWindow);
    buttons->addStretch();
    buttons->addWidget(btnExport);
    // Shown when the range has no deadlocks; its rangeWanted is passed on unchanged as this
    // panel's own signal.
    lblEmpty = new EmptyRangeHint(QStringLiteral("死锁"), this);
    lblEmpty->setObjectName(QStringLiteral("lblDeadlocksEmpty"));
    connect(lblEmpty, &EmptyRangeHint::rangeWanted, this, &DeadlockPanel::rangeWanted);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(lblEmpty);
    layout->addWidget(split);
    layout->addLayout(buttons);

    connect(lstDeadlocks, &QTableWidget::itemSelectionChanged, this, &DeadlockPanel::showSelected);
    // Fits only the tab's own view; the extra windows are refitted in draw.
    connect(btnFit, &QPushButton::clicked, graphView, &DeadlockGraphView::fitAll);
    connect(btnWindow, &QPushButton::clicked, this, &DeadlockPanel::openWindow);
    // Only node shapes are selectable. With nothing selected, node is -1 and the statement box is
    // cleared; the bounds check also covers an index past the current graph.
    connect(m_scene, &QGraphicsScene::selectionChanged, this, [this] {
        const QList<QGraphicsItem *> selected = m_scene->selectedItems();
        const int node = selected.isEmpty() ? -1 : selected.first()->data(0).toInt();
        txtStatement->setPlainText(node >= 0 && node < m_graph.nodes.size() ? m_graph.nodes[node].statement : QString());
    });
    connect(btnExport, &QPushButton::clicked, this, [this] {
        const int row = selectedRow();
        if (row < 0)
            return;
        // The suggested file name is built from a Deadlock that holds only the stored event's
        // time.
        Deadlock d;
        d.time = m_deadlocks[row].time;
        const QString path = chooseSaveFile(this, QStringLiteral("导出死锁图"), xdlFileName(d), QStringLiteral("死锁图 (*.xdl)"));
        // With an empty path, nothing is written and nothing is reported.
        if (!path.isEmpty())
            emit exported(exportSelected(path) ? QStringLiteral("已导出到 %1").arg(path)
                                               : QStringLiteral("无法写入 %1").arg(path));
    });
}

DeadlockPanel::~DeadlockPanel()
{
    // The scene, a child, clears its selection as it goes, after this object's own members:
    // nothing of this panel may answer that.
    m_scene->disconnect(this);
}

// Rebuilding the rows drops the selection, so the closing showSelected sees no row and leaves an
// empty graph and disabled buttons until the user picks one.
void DeadlockPanel::load(const HistorySource &store, const QDateTime &from, const QDateTime &to, const QString &server)
{
    m_deadlocks.clear();
    // Events are moved out of the list the store returns, and only the Deadlock kind is kept.
    for (StoredServerEvent &e : store.serverEvents(from, to, server, true))
        if (e.kind == StoredServerEvent::Deadlock)
            m_deadlocks << std::move(e);
    QHash<QString, int> counts;
    for (const StoredServerEvent &e : std::as_const(m_deadlocks))
        ++counts[e.server + QLatin1Char('/') + e.signature];
    // Blocking keeps itemSelectionChanged from calling showSelected while rows are cleared and
    // refilled; it runs once, at the end.
    const QSignalBlocker block(lstDeadlocks);
    lstDeadlocks->setRowCount(0);
    lstDeadlocks->setRowCount(int(m_deadlocks.size()));
    for (int r = 0; r < m_deadlocks.size(); ++r) {
        const StoredServerEvent &e = m_deadlocks[r];
        const QStringList texts{e.time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")), e.server,
                                e.victims, e.objects,
                                QString::number(counts.value(e.server + QLatin1Char('/') + e.signature))};
        for (int c = 0; c < texts.size(); ++c)
            lstDeadlocks->setItem(r, c, new QTableWidgetItem(texts[c]));
    }
    lstDeadlocks->resizeColumnsToContents();
    QDateTime latest;
    // Only for an empty range, it searches the lookBackDays before `from` for the latest deadlock,
    // which the hint can offer; otherwise latest stays invalid.
    if (m_deadlocks.isEmpty())
        for (const StoredServerEvent &e : store.serverEvents(from.addDays(-EmptyRangeHint::lookBackDays), from, server))
            if (e.kind == StoredServerEvent::Deadlock && (!latest.isValid() || e.time > latest))
                latest = e.time;
    lblEmpty->update(m_deadlocks.isEmpty(), latest);
    showSelected();
}

int DeadlockPanel::selectedRow() const
{
    const QList<QTableWidgetItem *> items = lstDeadlocks->selectedItems();
    return items.isEmpty() ? -1 : items.first()->row();
}

void DeadlockPanel::showSelected()
{
    const int row = selectedRow();
    // The old graph is dropped first, so no selection or a failed parse draws an empty scene.
    m_graph = {};
    txtStatement->clear();
    btnExport->setEnabled(row >= 0);
    btnWindow->setEnabled(row >= 0);
    if (row >= 0) {
        // On a parse failure, the reason is shown in the statement box instead of a statement.
        const Parsed<Deadlock> d = parseDeadlock(m_deadlocks[row].xml);
        if (d.value)
            m_graph = deadlockGraph(*d.value);
        else
            txtStatement->setPlainText(QStringLiteral("无法读取这个死锁的 XML：%1").arg(d.reason));
    }
    draw();
}

void DeadlockPanel::draw()
{
    // Every item, including shapes shown in open windows, is deleted and redrawn from m_graph.
    m_scene->clear();
    const QPen normal(palette().color(QPalette::WindowText), 1.5);
    const QPen victim(QColor(0xc0, 0x20, 0x20), 3);
    // Each box as large as its text.
    QVector<QRectF> boxes;
    QVector<QRectF> taken;
    for (int i = 0; i < m_graph.nodes.size(); ++i) {
        const GraphNode &n = m_graph.nodes[i];
        const QString text = (n.victim ? QStringLiteral("✗ 牺牲者 ") : QString()) + n.title + QLatin1Char('\n') + n.detail;
        auto *label = new QGraphicsSimpleTextItem(text);
        const QSizeF textSize = label->boundingRect().size();
        // A process ellipse gets more padding than a resource rectangle so its text stays inside
        // the curve. A 200×30 process text gives max(150, 236) × max(56, 48) = 236×56.
        const double padding = n.kind == GraphNode::Process ? 36 : 20;
        const QSizeF size(std::max(150.0, textSize.width() + padding), std::max(56.0, textSize.height() + padding / 2));
        const QRectF box(n.position - QPointF(size.width() / 2, size.height() / 2), size);
        QAbstractGraphicsShapeItem *shape = n.kind == GraphNode::Process
                                                ? static_cast<QAbstractGraphicsShapeItem *>(m_scene->addEllipse(box))
                                                : m_scene->addRect(box);
        shape->setPen(n.victim ? victim : normal);
        shape->setBrush(n.kind == GraphNode::Process ? QColor(0xe8, 0xf0, 0xfb) : QColor(0xfb, 0xf3, 0xe0));
        shape->setFlag(QGraphicsItem::ItemIsSelectable);
        // Links the shape to its node, for the selection handler and selectNode.
        shape->setData(0, i);
        shape->setToolTip(n.statement);
        // The shape keeps pos (0,0) with its box in item coordinates, so scene points serve as the
        // child label's position, and the label is deleted with the shape.
        label->setParentItem(shape);
        label->setPos(box.center() - label->boundingRect().center());
        boxes << box;
        // Every box is in taken before any edge, so labels avoid all nodes, not just those drawn
        // earlier.
        taken << box;
    }
    // Edges between the same two nodes (a conversion: holds S, waits for X) side by side.
    QHash<QPair<int, int>, QVector<int>> pairs;
    for (int k = 0; k < m_graph.edges.size(); ++k) {
        const GraphEdge &e = m_graph.edges[k];
        // The key orders the two ends, so A→B and B→A share one group.
        pairs[qMakePair(std::min(e.from, e.to), std::max(e.from, e.to))] << k;
    }
    const QColor labelBack = palette().color(QPalette::Base);
    for (int k = 0; k < m_graph.edges.size(); ++k) {
        const GraphEdge &e = m_graph.edges[k];
        const QVector<int> &same = pairs.value(qMakePair(std::min(e.from, e.to), std::max(e.from, e.to)));
        // Spreads a group's edges 14 apart around the centre line: two edges get -7 and +7, and a
        // lone edge gets 0.
        const double shift = (same.indexOf(k) - (same.size() - 1) / 2.0) * 14;
        const QRectF a = boxes[e.from], b = boxes[e.to];
        // The offset is taken in one direction for the pair, whichever way an edge runs.
        const QLineF axis = e.from < e.to ? QLineF(a.center(), b.center()) : QLineF(b.center(), a.center());
        // Unit normal to the axis, with the length held at no less than 1 so coincident centres
        // don't divide by zero, then scaled by the edge's shift.
        QPointF normalStep = QPointF(-axis.dy(), axis.dx()) / std::max(1.0, axis.length());
        normalStep *= shift;
        // Each end aims at the other box's shifted centre, then moves half a shift further, so
        // parallel edges leave and enter at separate points.
        const QPointF start = edgePoint(a, b.center() + normalStep) + normalStep * 0.5;
        const QPointF end = edgePoint(b, a.center() + normalStep) + normalStep * 0.5;
        QPen pen = normal;
        if (e.kind == GraphEdge::WaitsFor)
            pen.setStyle(Qt::DashLine);
        m_scene->addLine(QLineF(start, end), pen);
        // The arrowhead at the end it points to.
        const QLineF back(end, start);
        QLineF left = back, right = back;
        left.setLength(12);
        right.setLength(12);
        left.setAngle(back.angle() + 25);
        right.setAngle(back.angle() - 25);
        m_scene->addPolygon(QPolygonF({end, left.p2(), right.p2()}), normal, normal.color());
        // One label per edge, on its line, at the first place along it that covers
        // neither a box nor another label.
        auto *label = new QGraphicsSimpleTextItem(e.label);
        // The label gets no data(0) and is not selectable, so it is never taken for a node.
        label->setData(1, QStringLiteral("edge"));
        const QSizeF size = label->boundingRect().size();
        QRectF place;
        // Positions run outwards from the midpoint (0.5, then 0.35 and 0.65, and so on). Each is
        // tried on the line, then 0.75 of a label height below, then above; the first whose box,
        // widened by 2×1, clears everything in taken wins.
        for (const double t : {0.5, 0.35, 0.65, 0.25, 0.75, 0.15, 0.85}) {
            for (const double side : {0.0, 1.0, -1.0}) {
                const QPointF at = start + (end - start) * t + QPointF(0, side * (size.height() * 0.75));
                const QRectF candidate(at - QPointF(size.width() / 2, size.height() / 2), size);
                if (!overlapsAny(candidate.adjusted(-2, -1, 2, 1), taken)) {
                    place = candidate;
                    break;
                }
            }
            if (!place.isNull())
                break;
        }
        if (place.isNull()) {
            // Crowded: below everything placed so far, still never over another label.
            QRectF all;
            for (const QRectF &r : std::as_const(taken))
                all = all.united(r);
            // Centred on the edge's midpoint in x and 4 below everything placed; since it joins
            // taken, the next crowded label goes below it.
            place = QRectF(QPointF(start.x() + (end.x() - start.x()) / 2 - size.width() / 2, all.bottom() + 4), size);
        }
        taken << place.adjusted(-2, -1, 2, 1);
        // A ground in the base colour at z 1 hides the lines under the label at z 2; shapes and
        // lines stay at the default z of 0.
        auto *ground = m_scene->addRect(place.adjusted(-2, -1, 2, 1), Qt::NoPen, labelBack);
        ground->setZValue(1);
        label->setPos(place.topLeft());
        label->setZValue(2);
        m_scene->addItem(label);
    }
    // A 20 margin on each side keeps borders and arrowheads off the view's edge.
    m_scene->setSceneRect(m_scene->itemsBoundingRect().adjusted(-20, -20, 20, 20));
    graphView->fitAll();
    // A closed window deletes itself (WA_DeleteOnClose), and its QPointer then turns null, hence
    // the check.
    for (DeadlockGraphView *view : std::as_const(m_windows))
        if (view)
            view->fitAll();
}

void DeadlockPanel::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The splitter's first sizes would follow its children's size hints, which give the
    // list and the statement as much as the graph.
    if (!m_splitPlaced) {
        // Placed on the first show only, so sizes the user later drags to are kept.
        m_splitPlaced = true;
        // The list gets its header plus two and a half rows, the statement two lines plus 12, and
        // the graph the rest, at least 120.
        const int list = lstDeadlocks->horizontalHeader()->height() + 5 * lstDeadlocks->verticalHeader()->defaultSectionSize() / 2;
        const int statement = 2 * fontMetrics().lineSpacing() + 12;
        m_split->setSizes({list, std::max(120, m_split->height() - list - statement), statement});
    }
}

void DeadlockPanel::openWindow()
{
    // Shares m_scene with the tab, so the drawing and the selection are the same in both; as a
    // child of this panel it is deleted with it.
    auto *view = new DeadlockGraphView(m_scene, this);
    view->setWindowFlag(Qt::Window);
    view->setAttribute(Qt::WA_DeleteOnClose);
    view->setObjectName(QStringLiteral("graphWindow"));
    view->setWindowTitle(QStringLiteral("死锁图"));
    view->resize(1000, 700);
    m_windows << view;
    view->show();
    // Fitted after show, once the viewport has its real size.
    view->fitAll();
}

void DeadlockPanel::selectNode(int index)
{
    // Lines, grounds and labels have no node index, and toInt gives 0 for them, so the selectable
    // flag is tested first to keep them from matching node 0. setSelected raises the scene's
    // selectionChanged, which fills txtStatement as a click would.
    for (QGraphicsItem *item : m_scene->items())
        item->setSelected(item->flags().testFlag(QGraphicsItem::ItemIsSelectable) && item->data(0).toInt() == index);
}

bool DeadlockPanel::exportSelected(const QString &path) const
{
    const int row = selectedRow();
    if (row < 0)
        return false;
    QFile file(path);
    // Writes the stored XML unchanged as UTF-8; WriteOnly truncates an existing file, and a failed
    // open, write or flush returns false.
    return file.open(QIODevice::WriteOnly) && file.write(m_deadlocks[row].xml.toUtf8()) >= 0 && file.flush();
}
