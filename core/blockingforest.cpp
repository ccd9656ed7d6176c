#include "blockingforest.h"

#include "resultset.h"

#include <algorithm>

namespace {

qint64 loginKey(const QDateTime &loginTime)
{
    return loginTime.isValid() ? loginTime.toMSecsSinceEpoch() : std::numeric_limits<qint64>::min();
}

qint64 ownWait(const BlockingForest::Node &node)
{
    return node.wait ? node.wait->waitMs : -1;
}

} // namespace

void WaitTable::add(qint64 spid, const QDateTime &loginTime, const SessionWait &wait)
{
    const auto key = qMakePair(spid, loginKey(loginTime));
    const auto it = m_waits.constFind(key);
    if (it == m_waits.constEnd() || it->waitMs < wait.waitMs)
        m_waits.insert(key, wait);
}

const SessionWait *WaitTable::find(qint64 spid, const QDateTime &loginTime) const
{
    const auto it = m_waits.constFind(qMakePair(spid, loginKey(loginTime)));
    return it == m_waits.constEnd() ? nullptr : &*it;
}

QVector<BlockingRow> BlockingForest::rowsOf(const ResultSet &qry)
{
    const int spid = qry.fieldIndex(QStringLiteral("进程ID"));
    const int blocker = qry.fieldIndex(QStringLiteral("块进程ID"));
    const int login = qry.fieldIndex(QStringLiteral("登陆时间"));
    QVector<BlockingRow> rows;
    if (spid < 0 || blocker < 0)
        return rows;
    rows.reserve(qry.recordCount());
    for (int r = 0; r < qry.recordCount(); ++r)
        rows.append({qry.value(r, spid).toLongLong(), qry.value(r, blocker).toLongLong(),
                     login < 0 ? QDateTime() : qry.value(r, login).toDateTime()});
    return rows;
}

BlockingForest BlockingForest::build(const QVector<BlockingRow> &rows, const WaitTable *waits)
{
    BlockingForest forest;
    QVector<Node> &nodes = forest.m_nodes;
    forest.m_nodeOfRow.resize(rows.size());

    // One node per session, in order of first appearance; the first foreign blocker
    // among a session's rows is its parent.
    QHash<qint64, int> sessionNode;
    QVector<qint64> blockerOf;
    for (int r = 0; r < rows.size(); ++r) {
        const BlockingRow &row = rows[r];
        auto it = sessionNode.constFind(row.spid);
        if (it == sessionNode.constEnd()) {
            it = sessionNode.insert(row.spid, nodes.size());
            Node node;
            node.spid = row.spid;
            node.loginTime = row.loginTime;
            if (waits)
                if (const SessionWait *wait = waits->find(row.spid, row.loginTime))
                    node.wait = *wait;
            nodes.append(node);
            blockerOf.append(0);
        }
        const int n = *it;
        nodes[n].rows.append(r);
        forest.m_nodeOfRow[r] = n;
        if (row.blocker == row.spid)
            nodes[n].selfBlocked = true;
        else if (row.blocker != 0 && blockerOf[n] == 0)
            blockerOf[n] = row.blocker;
        else if (row.blocker != 0 && row.blocker != blockerOf[n] && !nodes[n].otherBlockers.contains(row.blocker))
            nodes[n].otherBlockers.append(row.blocker);
    }

    // Blockers without a session of their own: one synthetic node per value.
    const int sessions = nodes.size();
    QHash<qint64, int> syntheticNode;
    for (int n = 0; n < sessions; ++n) {
        const qint64 blocker = blockerOf[n];
        if (blocker == 0)
            continue;
        if (const auto it = sessionNode.constFind(blocker); it != sessionNode.constEnd()) {
            nodes[n].parent = *it;
            continue;
        }
        auto it = syntheticNode.constFind(blocker);
        if (it == syntheticNode.constEnd()) {
            it = syntheticNode.insert(blocker, nodes.size());
            Node node;
            node.kind = blocker < 0 ? Kind::Negative : Kind::Gone;
            node.spid = blocker;
            nodes.append(node);
        }
        nodes[n].parent = *it;
    }

    // Cycles: follow each chain upwards; meeting a node of the walk in progress closes
    // a cycle, which is cut at its lowest spid.
    enum : char { Unseen, OnWalk, Done };
    QVector<char> state(nodes.size(), Unseen);
    QVector<int> walk;
    for (int start = 0; start < sessions; ++start) {
        walk.clear();
        int n = start;
        while (n >= 0 && state[n] == Unseen) {
            state[n] = OnWalk;
            walk.append(n);
            n = nodes[n].parent;
        }
        if (n >= 0 && state[n] == OnWalk) {
            const auto first = std::find(walk.begin(), walk.end(), n);
            int lowest = n;
            for (auto it = first; it != walk.end(); ++it) {
                nodes[*it].inCycle = true;
                if (nodes[*it].spid < nodes[lowest].spid)
                    lowest = *it;
            }
            nodes[lowest].parent = -1;
        }
        for (int w : walk)
            state[w] = Done;
    }

    for (int n = 0; n < nodes.size(); ++n) {
        if (nodes[n].parent >= 0)
            nodes[nodes[n].parent].children.append(n);
        else
            forest.m_tops.append(n);
    }

    // Depths top-down, then totals and waits bottom-up over the same order.
    QVector<int> order;
    order.reserve(nodes.size());
    order = forest.m_tops;
    for (int i = 0; i < order.size(); ++i)
        for (int child : nodes[order[i]].children) {
            nodes[child].depth = nodes[order[i]].depth + 1;
            order.append(child);
        }
    for (int i = order.size() - 1; i >= 0; --i) {
        Node &node = nodes[order[i]];
        if (node.parent < 0)
            continue;
        Node &parent = nodes[node.parent];
        parent.blockedTotal += node.blockedTotal + 1;
        parent.longestWaitBelow =
            std::max({parent.longestWaitBelow, node.longestWaitBelow, ownWait(node)});
    }

    const auto before = [&nodes](int a, int b) {
        const Node &x = nodes[a];
        const Node &y = nodes[b];
        if (x.blockedTotal != y.blockedTotal)
            return x.blockedTotal > y.blockedTotal;
        if (x.longestWaitBelow != y.longestWaitBelow)
            return x.longestWaitBelow > y.longestWaitBelow;
        return x.spid < y.spid;
    };
    const auto arrange = [&](QVector<int> &list) {
        std::sort(list.begin(), list.end(), before);
        for (int i = 0; i < list.size(); ++i)
            nodes[list[i]].indexInParent = i;
    };
    arrange(forest.m_tops);
    for (Node &node : nodes)
        if (!node.children.isEmpty())
            arrange(node.children);
    return forest;
}

int BlockingForest::topOf(int node) const
{
    while (m_nodes[node].parent >= 0)
        node = m_nodes[node].parent;
    return node;
}

bool BlockingForest::inChain(int node) const
{
    const Node &n = m_nodes[node];
    return n.kind != Kind::Session || n.parent >= 0 || !n.children.isEmpty() || n.selfBlocked
        || n.inCycle;
}

int BlockingForest::chainCount() const
{
    return int(std::count_if(m_tops.begin(), m_tops.end(),
                             [this](int top) { return !m_nodes[top].children.isEmpty(); }));
}

int BlockingForest::blockedCount() const
{
    int blocked = 0;
    for (int top : m_tops)
        blocked += m_nodes[top].blockedTotal;
    return blocked;
}

QString BlockingForest::syntheticLabel(const Node &node)
{
    if (node.kind == Kind::Gone)
        return QStringLiteral("进程 %1（已不在结果中）").arg(node.spid);
    return QStringLiteral("%1：%2").arg(node.spid).arg(negativeBlockerMeaning(node.spid));
}

QString BlockingForest::negativeBlockerMeaning(qint64 blocker)
{
    switch (blocker) {
    case -2:
        return QStringLiteral("孤立的分布式事务");
    case -3:
        return QStringLiteral("延迟恢复的事务");
    case -4:
        return QStringLiteral("无法确定闩锁的持有者");
    default:
        return QStringLiteral("未知的阻塞者");
    }
}

QString BlockingForest::marked(const QString &text, const Node &node, qint64 ownSpid)
{
    QStringList marks;
    if (ownSpid != 0 && node.spid == ownSpid)
        marks << QStringLiteral("本工具的会话");
    if (node.selfBlocked)
        marks << QStringLiteral("自身阻塞");
    if (node.inCycle)
        marks << QStringLiteral("循环阻塞");
    if (node.rows.size() > 1)
        marks << QStringLiteral("%1 个线程").arg(node.rows.size());
    if (marks.isEmpty())
        return text;
    return text + QStringLiteral("（") + marks.join(QStringLiteral("，")) + QStringLiteral("）");
}

QString readableWait(qint64 ms)
{
    if (ms < 1000)
        return QStringLiteral("%1 毫秒").arg(ms);
    if (ms < 60 * 1000)
        return QStringLiteral("%1 秒").arg(QString::number(double(ms / 100) / 10, 'f', 1));
    const qint64 seconds = ms / 1000;
    if (seconds < 3600)
        return QStringLiteral("%1 分 %2 秒").arg(seconds / 60).arg(seconds % 60);
    return QStringLiteral("%1 小时 %2 分").arg(seconds / 3600).arg(seconds % 3600 / 60);
}
