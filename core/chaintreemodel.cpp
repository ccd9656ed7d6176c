#include "chaintreemodel.h"

#include "columns.h"
#include "processlistmodel.h"
#include "resultset.h"

namespace {

enum Column { Flag, Spid, Blocker, BlockedTotal, WaitTime, WaitType, WaitResourceColumn, Cause, LockedObjectColumn, FirstListColumn };

} // namespace

const QStringList &ChainTreeModel::headings()
{
    static const QStringList headings = [] {
        QStringList list{QStringLiteral("标志"), QStringLiteral("进程ID"), QStringLiteral("块进程ID"),
                         QStringLiteral("阻塞总数"), QStringLiteral("等待时间"),
                         QStringLiteral("等待类型"), QStringLiteral("等待资源"), QStringLiteral("原因"),
                         QStringLiteral("锁定对象")};
        for (const ListColumn &column : processListColumns())
            if (!list.contains(column.field))
                list << column.field;
        return list;
    }();
    return headings;
}

ChainTreeModel::ChainTreeModel(ResultSet *dataSet, QObject *parent)
    : QAbstractItemModel(parent), m_dataSet(dataSet)
{
    connect(m_dataSet, &ResultSet::opened, this, &ChainTreeModel::clear);
    connect(m_dataSet, &ResultSet::closed, this, &ChainTreeModel::clear);
    m_field.fill(-1, headings().size());
}

void ChainTreeModel::clear()
{
    m_snapshot = Snapshot();
    setForest(BlockingForest(), 0);
}

void ChainTreeModel::setSnapshot(const Snapshot &snapshot)
{
    m_snapshot = snapshot;
    setForest(snapshot.forest, snapshot.context.ownSpid);
}

void ChainTreeModel::setForest(const BlockingForest &forest, qint64 ownSpid)
{
    beginResetModel();
    m_forest = forest;
    m_ownSpid = ownSpid;
    const QStringList &names = headings();
    for (int c = 0; c < names.size(); ++c)
        m_field[c] = c == Flag || c == Spid || c == Blocker || c >= FirstListColumn
                         ? m_dataSet->fieldIndex(names[c])
                         : -1;
    endResetModel();
}

int ChainTreeModel::nodeOf(const QModelIndex &index) const
{
    return index.isValid() ? int(index.internalId()) : -1;
}

QModelIndex ChainTreeModel::indexOfNode(int node, int column) const
{
    if (node < 0 || node >= m_forest.nodes().size())
        return {};
    return createIndex(m_forest.node(node).indexInParent, column, quintptr(node));
}

int ChainTreeModel::rowOfNode(int node) const
{
    if (node < 0 || node >= m_forest.nodes().size())
        return -1;
    const QVector<int> &rows = m_forest.node(node).rows;
    return rows.isEmpty() ? -1 : rows.first();
}

QModelIndex ChainTreeModel::index(int row, int column, const QModelIndex &parent) const
{
    if (!hasIndex(row, column, parent))
        return {};
    const QVector<int> &list = parent.isValid() ? m_forest.node(nodeOf(parent)).children
                                                : m_forest.tops();
    return createIndex(row, column, quintptr(list[row]));
}

QModelIndex ChainTreeModel::parent(const QModelIndex &child) const
{
    if (!child.isValid())
        return {};
    return indexOfNode(m_forest.node(nodeOf(child)).parent);
}

int ChainTreeModel::rowCount(const QModelIndex &parent) const
{
    if (!parent.isValid())
        return int(m_forest.tops().size());
    return parent.column() == 0 ? int(m_forest.node(nodeOf(parent)).children.size()) : 0;
}

int ChainTreeModel::columnCount(const QModelIndex &) const
{
    return int(headings().size());
}

QString ChainTreeModel::text(int n, int column) const
{
    const BlockingForest::Node &node = m_forest.node(n);
    if (node.kind != BlockingForest::Kind::Session) {
        if (column == Flag)
            return BlockingForest::syntheticLabel(node);
        if (column == Spid)
            return QString::number(node.spid);
        return column == BlockedTotal ? QString::number(node.blockedTotal) : QString();
    }
    const int row = node.rows.first();
    switch (column) {
    case Flag: {
        const QString flag = m_field[Flag] < 0 ? QString()
                                               : ProcessListModel::cellText(m_dataSet->value(row, m_field[Flag]));
        return BlockingForest::marked(flag, node, m_ownSpid);
    }
    case Blocker:
        if (node.parent >= 0)
            return QString::number(m_forest.node(node.parent).spid);
        break;
    case BlockedTotal:
        return node.blockedTotal > 0 ? QString::number(node.blockedTotal) : QString();
    // The server keeps the last wait type of a session that no longer waits; only a
    // wait in progress is shown.
    case WaitTime:
        return node.wait && node.wait->waitMs > 0 ? readableWait(node.wait->waitMs) : QString();
    case WaitType:
        return node.wait && node.wait->waitMs > 0 ? node.wait->type : QString();
    case WaitResourceColumn:
        return node.wait && node.wait->waitMs > 0 ? node.wait->resource : QString();
    case Cause:
        return node.parent < 0 && node.blockedTotal > 0 ? m_snapshot.causeOf(n) : QString();
    case LockedObjectColumn:
        if (node.wait && node.wait->waitMs > 0) {
            const QString redo = m_snapshot.redoOf(n);
            const QString object = m_snapshot.objectText(n);
            return redo.isEmpty() ? object : object.isEmpty() ? redo : object + QStringLiteral("；") + redo;
        }
        return QString();
    default:
        break;
    }
    const int field = m_field[column];
    return field < 0 ? QString() : ProcessListModel::cellText(m_dataSet->value(row, field));
}

QVariant ChainTreeModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid))
        return {};
    const int n = nodeOf(index);
    switch (role) {
    case Qt::DisplayRole:
        return text(n, index.column());
    case Qt::ToolTipRole:
        if (index.column() == Flag && m_forest.node(n).kind == BlockingForest::Kind::Negative)
            return BlockingForest::syntheticLabel(m_forest.node(n));
        return {};
    case Qt::TextAlignmentRole: {
        const int column = index.column();
        const bool number = column == Spid || column == Blocker || column == BlockedTotal
                         || column == WaitTime;
        return number ? int(Qt::AlignRight | Qt::AlignVCenter) : int(Qt::AlignLeft | Qt::AlignVCenter);
    }
    default:
        return {};
    }
}

QVariant ChainTreeModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0
        && section < headings().size())
        return headings().at(section);
    return QAbstractItemModel::headerData(section, orientation, role);
}

Qt::ItemFlags ChainTreeModel::flags(const QModelIndex &index) const
{
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}
