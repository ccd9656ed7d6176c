#include "deadlockpanel.h"

#include "deadlocktext.h"

#include <QFile>
#include <QFileDialog>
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

constexpr double nodeWidth = 190;
constexpr double nodeHeight = 64;

QPointF edgePoint(const QPointF &centre, const QPointF &towards)
{
    // Where the line from the centre towards `towards` leaves the node's box.
    const QLineF line(centre, towards);
    const double dx = std::abs(line.dx()), dy = std::abs(line.dy());
    if (dx < 1e-6 && dy < 1e-6)
        return centre;
    const double scale = std::min(dx > 0 ? nodeWidth / 2 / dx : 1e9, dy > 0 ? nodeHeight / 2 / dy : 1e9);
    return centre + QPointF(line.dx(), line.dy()) * std::min(scale, 1.0);
}

} // namespace

DeadlockPanel::DeadlockPanel(QWidget *parent) : QWidget(parent)
{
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
    graphView = new QGraphicsView(m_scene, this);
    graphView->setObjectName(QStringLiteral("graphView"));
    graphView->setRenderHint(QPainter::Antialiasing);
    graphView->setDragMode(QGraphicsView::ScrollHandDrag);
    txtStatement = new QPlainTextEdit(this);
    txtStatement->setObjectName(QStringLiteral("txtStatement"));
    txtStatement->setReadOnly(true);
    txtStatement->setPlaceholderText(QStringLiteral("选中图中的进程，显示它的语句"));
    btnExport = new QPushButton(QStringLiteral("导出 .xdl…"), this);
    btnExport->setObjectName(QStringLiteral("btnExport"));
    btnExport->setEnabled(false);

    auto *split = new QSplitter(Qt::Vertical, this);
    split->addWidget(lstDeadlocks);
    split->addWidget(graphView);
    split->addWidget(txtStatement);
    split->setStretchFactor(0, 1);
    split->setStretchFactor(1, 4);
    split->setStretchFactor(2, 1);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnExport);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(split);
    layout->addLayout(buttons);

    connect(lstDeadlocks, &QTableWidget::itemSelectionChanged, this, &DeadlockPanel::showSelected);
    connect(m_scene, &QGraphicsScene::selectionChanged, this, [this] {
        const QList<QGraphicsItem *> selected = m_scene->selectedItems();
        const int node = selected.isEmpty() ? -1 : selected.first()->data(0).toInt();
        txtStatement->setPlainText(node >= 0 && node < m_graph.nodes.size() ? m_graph.nodes[node].statement : QString());
    });
    connect(btnExport, &QPushButton::clicked, this, [this] {
        const int row = selectedRow();
        if (row < 0)
            return;
        Deadlock d;
        d.time = m_deadlocks[row].time;
        const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("导出死锁图"), xdlFileName(d),
                                                          QStringLiteral("死锁图 (*.xdl)"));
        if (!path.isEmpty())
            exportSelected(path);
    });
}

DeadlockPanel::~DeadlockPanel()
{
    // The scene, a child, clears its selection as it goes, after this object's own members:
    // nothing of this panel may answer that.
    m_scene->disconnect(this);
}

void DeadlockPanel::load(const HistorySource &store, const QDateTime &from, const QDateTime &to, const QString &server)
{
    m_deadlocks.clear();
    for (StoredServerEvent &e : store.serverEvents(from, to, server, true))
        if (e.kind == StoredServerEvent::Deadlock)
            m_deadlocks << std::move(e);
    QHash<QString, int> counts;
    for (const StoredServerEvent &e : std::as_const(m_deadlocks))
        ++counts[e.server + QLatin1Char('/') + e.signature];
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
    m_graph = {};
    txtStatement->clear();
    btnExport->setEnabled(row >= 0);
    if (row >= 0) {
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
    m_scene->clear();
    const QPen normal(palette().color(QPalette::WindowText), 1.5);
    const QPen victim(QColor(0xc0, 0x20, 0x20), 3);
    for (int i = 0; i < m_graph.nodes.size(); ++i) {
        const GraphNode &n = m_graph.nodes[i];
        const QRectF box(n.position - QPointF(nodeWidth / 2, nodeHeight / 2), QSizeF(nodeWidth, nodeHeight));
        QAbstractGraphicsShapeItem *shape = n.kind == GraphNode::Process
                                                ? static_cast<QAbstractGraphicsShapeItem *>(m_scene->addEllipse(box))
                                                : m_scene->addRect(box);
        shape->setPen(n.victim ? victim : normal);
        shape->setBrush(n.kind == GraphNode::Process ? QColor(0xe8, 0xf0, 0xfb) : QColor(0xfb, 0xf3, 0xe0));
        shape->setFlag(QGraphicsItem::ItemIsSelectable);
        shape->setData(0, i);
        shape->setToolTip(n.statement);
        const QString text = (n.victim ? QStringLiteral("✗ 牺牲者 ") : QString()) + n.title + QLatin1Char('\n') + n.detail;
        auto *label = new QGraphicsSimpleTextItem(text, shape);
        label->setPos(box.center() - label->boundingRect().center());
    }
    for (const GraphEdge &e : std::as_const(m_graph.edges)) {
        const QPointF a = m_graph.nodes[e.from].position, b = m_graph.nodes[e.to].position;
        const QPointF start = edgePoint(a, b), end = edgePoint(b, a);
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
        auto *label = m_scene->addSimpleText(e.label);
        // A third of the way from its start: edges that cross keep their labels apart.
        label->setPos(start + (end - start) / 3 - QPointF(label->boundingRect().width() / 2, 16));
    }
    m_scene->setSceneRect(m_scene->itemsBoundingRect().adjusted(-20, -20, 20, 20));
}

void DeadlockPanel::selectNode(int index)
{
    for (QGraphicsItem *item : m_scene->items())
        item->setSelected(item->flags().testFlag(QGraphicsItem::ItemIsSelectable) && item->data(0).toInt() == index);
}

bool DeadlockPanel::exportSelected(const QString &path) const
{
    const int row = selectedRow();
    if (row < 0)
        return false;
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(m_deadlocks[row].xml.toUtf8()) >= 0 && file.flush();
}
