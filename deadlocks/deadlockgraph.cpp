#include "deadlockgraph.h"

#include <QHash>

DeadlockGraph deadlockGraph(const Deadlock &deadlock, double spacing)
{
    DeadlockGraph g;
    QHash<QString, int> processIndex;
    for (const DeadlockProcess &p : deadlock.processes) {
        GraphNode n;
        n.kind = GraphNode::Process;
        n.title = QStringLiteral("会话 ") + deadlock.sessionLabel(p);
        n.detail = QStringLiteral("%1@%2\n%3").arg(p.login, p.host, p.program);
        n.victim = p.victim;
        n.statement = p.statement();
        n.position = QPointF(0, spacing * processIndex.size());
        processIndex.insert(p.id, int(g.nodes.size()));
        g.nodes << n;
    }
    int row = 0;
    for (const DeadlockResource &r : deadlock.resources) {
        GraphNode n;
        n.kind = GraphNode::Resource;
        n.title = r.kind;
        n.detail = r.shownName();
        n.position = QPointF(spacing * 3.5, spacing * row++);
        const int at = int(g.nodes.size());
        g.nodes << n;
        const auto label = [](const DeadlockLock &l, const QString &verb) {
            QString text = verb + QLatin1Char(' ') + (l.mode.isEmpty() ? l.type : l.mode);
            if (l.requestType == QLatin1String("convert"))
                text += QStringLiteral("（转换）");
            return text;
        };
        for (const DeadlockLock &l : r.owners)
            if (processIndex.contains(l.processId))
                g.edges.append({GraphEdge::Holds, at, processIndex.value(l.processId), label(l, QStringLiteral("持有"))});
        for (const DeadlockLock &l : r.waiters)
            if (processIndex.contains(l.processId))
                g.edges.append({GraphEdge::WaitsFor, processIndex.value(l.processId), at, label(l, QStringLiteral("等待"))});
    }
    return g;
}
