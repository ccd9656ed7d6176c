/*
 * Lays out a parsed deadlock as nodes and edges for drawing: first one node per process, then one
 * per resource, with each resource's owners and waiters turned into edges. The process pass
 * records each process id's node index in a map, and the resource pass uses that map to point its
 * edges at the right nodes. A lock whose process id is not in the map gets no edge. Because
 * processes are appended before resources, an edge's from and to always index into that single
 * node vector.
 */
#include "deadlockgraph.h"

#include <QHash>

namespace {

// The chain view's words for what is locked; a kind not listed keeps the server's name.
QString resourceWord(const QString &kind)
{
    // Built on the first call. A kind that is not listed is returned as itself, so for example
    // rowgrouplock shows under its own name.
    static const QHash<QString, QString> words{
        {QStringLiteral("keylock"), QStringLiteral("键")},
        {QStringLiteral("ridlock"), QStringLiteral("行")},
        {QStringLiteral("pagelock"), QStringLiteral("页")},
        {QStringLiteral("objectlock"), QStringLiteral("表")},
        {QStringLiteral("hobtlock"), QStringLiteral("堆或 B 树")},
        {QStringLiteral("allocunitlock"), QStringLiteral("分配单元")},
        {QStringLiteral("filelock"), QStringLiteral("文件")},
        {QStringLiteral("databaselock"), QStringLiteral("数据库")},
        {QStringLiteral("applicationlock"), QStringLiteral("应用程序锁")},
        {QStringLiteral("metadatalock"), QStringLiteral("元数据")},
        {QStringLiteral("exchangeEvent"), QStringLiteral("并行交换")},
        {QStringLiteral("threadpool"), QStringLiteral("工作线程池")},
    };
    return words.value(kind, kind);
}

// A lock's mode, or for a parallel exchange the side of the pipe a thread is on.
QString modeWord(const DeadlockLock &l)
{
    // A lock's mode takes precedence. Only entries without a mode, such as exchange entries, fall
    // through to the producer and consumer words, and any other type is returned unchanged, even
    // when it is empty.
    if (!l.mode.isEmpty())
        return l.mode;
    if (l.type == QLatin1String("producer"))
        return QStringLiteral("生产者");
    if (l.type == QLatin1String("consumer"))
        return QStringLiteral("消费者");
    return l.type;
}

} // namespace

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
        // processIndex.size() is the number of processes placed so far, so the processes stack
        // down the x=0 column; with spacing 110 the third process sits at y=220.
        n.position = QPointF(0, spacing * processIndex.size());
        // The index is taken before the append, so it equals the node's position once appended.
        processIndex.insert(p.id, int(g.nodes.size()));
        g.nodes << n;
    }
    int row = 0;
    for (const DeadlockResource &r : deadlock.resources) {
        GraphNode n;
        n.kind = GraphNode::Resource;
        n.title = resourceWord(r.kind);
        n.detail = r.shownName();
        // An unnamed resource is shown by its ids after its kind, which the title says.
        if (n.detail.startsWith(r.kind + QLatin1Char(' ')))
            n.detail = n.detail.mid(r.kind.size() + 1);
        // Resources keep their own row counter at x = 3.5 × spacing (385 with the default 110), so
        // both columns start at the top independently.
        n.position = QPointF(spacing * 3.5, spacing * row++);
        const int at = int(g.nodes.size());
        g.nodes << n;
        const auto label = [](const DeadlockLock &l, const QString &verb) {
            QString text = verb + QLatin1Char(' ') + modeWord(l);
            if (l.requestType == QLatin1String("convert"))
                text += QStringLiteral("（转换）");
            return text;
        };
        // Holds edges run from a resource to a process and WaitsFor edges from a process to a
        // resource, so following the edges traces the cycle: a process waits for a resource that
        // the next process holds.
        for (const DeadlockLock &l : r.owners)
            if (processIndex.contains(l.processId))
                g.edges.append({GraphEdge::Holds, at, processIndex.value(l.processId), label(l, QStringLiteral("持有"))});
        for (const DeadlockLock &l : r.waiters)
            if (processIndex.contains(l.processId))
                g.edges.append({GraphEdge::WaitsFor, processIndex.value(l.processId), at, label(l, QStringLiteral("等待"))});
    }
    return g;
}
