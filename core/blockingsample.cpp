#include "blockingsample.h"

#include <chrono>

#include <QHash>
#include <QSet>

const SampledSession *BlockingSample::session(qint64 spid) const
{
    for (const SampledSession &s : sessions)
        if (s.spid == spid)
            return &s;
    return nullptr;
}

qint64 BlockingSample::headOf(qint64 spid, int *depth) const
{
    QSet<qint64> seen;
    qint64 at = spid;
    int links = 0;
    for (;;) {
        const SampledSession *s = session(at);
        if (!s || !s->isBlocked() || seen.contains(at))
            break;
        seen.insert(at);
        at = s->blocker;
        ++links;
    }
    if (depth)
        *depth = links;
    return at;
}

void BlockingSample::derive()
{
    blockedCount = 0;
    longestWaitMs = 0;
    waitSumMs = 0;
    maxChainDepth = 0;
    sleepingWithOpenTran = 0;
    QSet<qint64> heads;
    for (const SampledSession &s : std::as_const(sessions)) {
        if (s.openTran > 0 && s.status == QLatin1String("sleeping"))
            ++sleepingWithOpenTran;
        if (!s.isBlocked())
            continue;
        ++blockedCount;
        longestWaitMs = qMax(longestWaitMs, s.waitMs);
        waitSumMs += s.waitMs;
        int depth = 0;
        heads.insert(headOf(s.spid, &depth));
        maxChainDepth = qMax(maxChainDepth, depth);
    }
    headCount = int(heads.size());
}

qint64 monotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

qint64 msecsBetween(const QDateTime &t0, qint64 e0, const QDateTime &t1, qint64 e1)
{
    const qint64 ms = e0 > 0 && e1 > 0 ? e1 - e0 : t0.isValid() && t1.isValid() ? t0.msecsTo(t1) : 0;
    return qMax<qint64>(0, ms);
}

BlockingSample makeSample(const QString &server, const QDateTime &time, const QVector<ProcessRow> &rows)
{
    BlockingSample sample;
    sample.server = server;
    sample.time = time;
    sample.ok = true;
    QHash<qint64, int> at;
    for (const ProcessRow &row : rows) {
        const bool blockedByOther = row.blocked != 0 && row.blocked != row.spid;
        auto it = at.constFind(row.spid);
        if (it == at.constEnd()) {
            SampledSession s;
            s.spid = row.spid;
            s.loginTime = row.loginTime;
            s.blocker = row.blocked;
            s.waitMs = row.waitMs;
            s.waitType = row.waitType;
            s.waitResource = row.waitResource;
            s.login = row.login;
            s.host = row.host;
            s.program = row.program;
            s.database = row.database;
            s.status = row.status;
            s.openTran = row.openTran;
            s.lastBatch = row.lastBatch;
            at.insert(row.spid, int(sample.sessions.size()));
            sample.sessions.append(s);
            continue;
        }
        // A thread blocked by another session makes the session blocked; the longest such
        // wait stands for it. The session's own row (ecid 0) gives the rest.
        SampledSession &s = sample.sessions[*it];
        ++s.threads;
        if (blockedByOther && (!s.isBlocked() || row.waitMs > s.waitMs)) {
            s.blocker = row.blocked;
            s.waitMs = row.waitMs;
            s.waitType = row.waitType;
            s.waitResource = row.waitResource;
        }
        if (row.ecid == 0) {
            s.status = row.status;
            s.openTran = row.openTran;
            s.lastBatch = row.lastBatch;
        }
    }
    sample.derive();
    return sample;
}
