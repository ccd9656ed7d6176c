#pragma once

#include <QDateTime>
#include <QHash>
#include <QPair>
#include <QString>
#include <QVector>

#include <optional>

class ResultSet;

// What the forest needs of one row of the procedure's result.
struct BlockingRow
{
    qint64 spid = 0;
    qint64 blocker = 0; // 块进程ID; 0 when the row waits on nobody
    QDateTime loginTime;
};

// A session's wait as the server's process table reports it.
struct SessionWait
{
    qint64 waitMs = 0;
    QString type;
    QString resource;
    QDateTime lastBatch;
};

// Waits by session: spid and login time together, so a spid that was reused since the
// listing never gets another session's wait. A session with several threads keeps the
// longest wait among them.
class WaitTable
{
public:
    void add(qint64 spid, const QDateTime &loginTime, const SessionWait &wait);
    [[nodiscard]] const SessionWait *find(qint64 spid, const QDateTime &loginTime) const;

private:
    QHash<QPair<qint64, qint64>, SessionWait> m_waits;
};

// Who blocks whom, from the rows of one result: every session once (its threads' rows
// together), under the session that blocks it, to any depth. Odd blockers get nodes of
// their own: a negative 块进程ID (-2, -3, -4) and a blocker that is not in the result
// become synthetic tops; a session blocked only by its own threads is a top marked
// self-blocked; a cycle is cut at its lowest spid, which becomes a top, and every
// session on it is marked. Built from 块进程ID alone, never from the `id` numbering.
class BlockingForest
{
public:
    enum class Kind {
        Session,  // a session of the result
        Gone,     // a blocker that is not in the result
        Negative, // a negative blocker value (no session behind it)
    };
    struct Node
    {
        Kind kind = Kind::Session;
        qint64 spid = 0;            // the session, the gone blocker's id or the negative value
        QVector<int> rows;          // the session's result rows (one per thread), result order
        QDateTime loginTime;        // of the session's first row
        int parent = -1;
        int indexInParent = 0;      // among the parent's children, or among the tops
        QVector<int> children;      // ordered like the tops
        int depth = 0;
        int blockedTotal = 0;       // sessions below it, at any depth
        std::optional<SessionWait> wait;
        qint64 longestWaitBelow = -1; // ms; -1 when nothing below has a known wait
        bool selfBlocked = false;   // some of its threads wait on its own spid
        bool inCycle = false;
        // A parallel session whose threads wait on different sessions: the blockers
        // besides the one it is drawn under, in order of first appearance.
        QVector<qint64> otherBlockers;
    };

    BlockingForest() = default;
    [[nodiscard]] static BlockingForest build(const QVector<BlockingRow> &rows,
                                              const WaitTable *waits = nullptr);
    // The rows of an open result set (进程ID, 块进程ID, 登陆时间 by name); none when a
    // field is missing.
    [[nodiscard]] static QVector<BlockingRow> rowsOf(const ResultSet &qry);

    [[nodiscard]] const QVector<Node> &nodes() const { return m_nodes; }
    [[nodiscard]] const Node &node(int index) const { return m_nodes[index]; }
    // Tops in order: most sessions blocked in total first, then the longest wait below,
    // then the lowest id.
    [[nodiscard]] const QVector<int> &tops() const { return m_tops; }
    // The node of a result row; -1 for a row out of range.
    [[nodiscard]] int nodeOfRow(int row) const { return m_nodeOfRow.value(row, -1); }
    // The top above a node (the node itself for a top).
    [[nodiscard]] int topOf(int node) const;
    // Whether a node takes part in blocking: it has a blocker or blocks someone, or it
    // is self-blocked. Tops of nothing-blocks results do not.
    [[nodiscard]] bool inChain(int node) const;

    // Tops that hold up at least one session, and the sessions held up.
    [[nodiscard]] int chainCount() const;
    [[nodiscard]] int blockedCount() const;

    // The text a synthetic node shows in place of a flag.
    [[nodiscard]] static QString syntheticLabel(const Node &node);
    // What a negative 块进程ID stands for.
    [[nodiscard]] static QString negativeBlockerMeaning(qint64 blocker);
    // `text` followed by the marks of a session node in brackets, when it has any: the
    // tool's own session (`ownSpid`, 0 when unknown), self-blocked, on a cycle, its
    // thread count. "61（自身阻塞，4 个线程）".
    [[nodiscard]] static QString marked(const QString &text, const Node &node, qint64 ownSpid);

private:
    QVector<Node> m_nodes;
    QVector<int> m_tops;
    QVector<int> m_nodeOfRow;
};

// A wait as people read it: "850 毫秒", "12.3 秒", "4 分 10 秒", "2 小时 5 分".
[[nodiscard]] QString readableWait(qint64 ms);
