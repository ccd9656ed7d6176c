#pragma once

#include "blockingread.h"

#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <QVector>

#include <optional>

// One session taking part in blocking at a sample (its threads folded into one): blocked
// by another, blocking one, or sleeping with an open transaction.
struct SampledSession
{
    qint64 spid = 0;
    QDateTime loginTime;   // the server's wall clock; with spid the session's identity
    qint64 blocker = 0;    // 0: not blocked by another session; -2, -3, -4 as the server says
    qint64 waitMs = 0;
    QString waitType;
    QString waitResource;
    QString login;
    QString host;
    QString program;
    QString database;
    QString status;
    qint64 openTran = 0;
    QDateTime lastBatch;
    QString statement;     // empty when not read
    // Read with the statements, when the chain appears or changes, and kept while it
    // stays: what a blocked session waits on ("库.架构.表 (索引) 粒度", or why it could
    // not be named) and why a head holds others up; empty when not read or not known.
    QString object;
    QString cause;
    // A secondary's redo thread (request command DB STARTUP), known with the object.
    bool redo = false;
    int threads = 1;
    [[nodiscard]] bool isBlocked() const { return blocker != 0 && blocker != spid; }
};

// One sample of one server. A failed sample (ok false) is a gap: it carries its error
// and no sessions.
struct BlockingSample
{
    QString server;          // the address as given
    QDateTime time;          // the client's clock, UTC, when the read started
    // The monotonic clock (monotonicMs()) when the read started: what measures the time
    // between samples, a jump of the wall clock aside; 0 when not taken (the wall clock
    // measures then).
    qint64 elapsedMs = 0;
    bool ok = false;
    QString error;           // why it failed
    qint64 durationMs = 0;   // the read's round trip
    int statements = 0;      // statements sent for this sample
    QVector<SampledSession> sessions;

    // Derived by derive().
    int blockedCount = 0;    // sessions blocked by another
    int headCount = 0;       // chains' heads (sessions or -2/-3/-4 blockers)
    qint64 longestWaitMs = 0;
    qint64 waitSumMs = 0;    // sum of the blocked sessions' current waits
    int maxChainDepth = 0;   // 1: a head with direct victims
    int sleepingWithOpenTran = 0;

    // Fills the derived fields from `sessions`.
    void derive();
    // The id at the top of `spid`'s chain (itself for a head), following blockers within
    // this sample; `depth` gets the number of links walked.
    [[nodiscard]] qint64 headOf(qint64 spid, int *depth = nullptr) const;
    [[nodiscard]] const SampledSession *session(qint64 spid) const;
};
Q_DECLARE_METATYPE(BlockingSample)

// The monotonic clock in milliseconds.
[[nodiscard]] qint64 monotonicMs();
// Milliseconds from a sample taken at (`t0`, `e0`) to one taken at (`t1`, `e1`) (wall and
// monotonic times): by the monotonic clock when both have it, else by the wall clock;
// never negative.
[[nodiscard]] qint64 msecsBetween(const QDateTime &t0, qint64 e0, const QDateTime &t1, qint64 e1);

// Folds the rows of the light read into sessions (one per spid) and derives the counts.
[[nodiscard]] BlockingSample makeSample(const QString &server, const QDateTime &time, const QVector<ProcessRow> &rows);
