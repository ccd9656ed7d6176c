#pragma once

#include "blockingsample.h"

#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

// A session as an incident knows it: identity (spid and login time), who it was, when
// it took part, its longest wait and its statements.
struct IncidentSession
{
    qint64 spid = 0;
    QDateTime loginTime;
    QString login;
    QString host;
    QString program;
    QString database;
    QDateTime firstSeen;
    QDateTime lastSeen;
    qint64 longestWaitMs = 0;
    QString waitType;       // of the longest wait
    QString waitResource;
    QString object;         // what it waited on, named (of its longest named wait)
    QString cause;          // why it held others up as a head, as last read
    QStringList statements; // distinct, in the order seen
    bool wasHead = false;
    bool wasBlocked = false;
    // Blocked session-seconds held up below it while it was a head.
    double blockedSessionSeconds = 0;
};

// When a session became the head of the incident's chain.
struct IncidentHead
{
    QDateTime time;
    qint64 spid = 0;
    QDateTime loginTime;
};

// One sample's counts of the incident's chain, for the timeline.
struct IncidentPoint
{
    QDateTime time;
    int blocked = 0;
    qint64 longestWaitMs = 0;
    qint64 waitSumMs = 0;
};

// One blocking chain on one server: a connected tree of sessions blocking one another,
// from the sample it appeared in to the last that saw it.
struct Incident
{
    qint64 id = 0;          // the store's id; 0 until stored
    quint64 serial = 0;     // the tracker's own number, in the order incidents opened
    QString server;
    QDateTime first;        // first and last sample that saw the chain (client clock, UTC)
    QDateTime last;
    bool open = true;
    bool endUnknown = false; // closed because the server could not be read
    qint64 joinedInto = 0;   // closed because it joined this (older) incident's chain; its id
    int samples = 0;
    int peakBlocked = 0;
    QDateTime peakTime;      // the sample the peak chain was read at
    qint64 peakWaitMs = 0;   // the longest single wait seen
    qint64 peakWaitSumMs = 0; // the largest sum of the chain's waits in one sample
    double blockedSessionSeconds = 0;
    // Quiet hours held back its alert and it has not alerted since (set by the alerts,
    // not the tracker).
    bool quietHours = false;
    QVector<IncidentSession> sessions;
    QVector<IncidentHead> heads;
    QVector<IncidentPoint> points;
    // The chain's sessions at the sample with the most blocked, as read then.
    QVector<SampledSession> peakChain;

    [[nodiscard]] qint64 durationMs() const { return first.msecsTo(last); }
    // The session that held up the most session-seconds as a head; nullptr when none.
    [[nodiscard]] const IncidentSession *mainHead() const;
    // The object the blocked session with the longest named wait waited on; empty when
    // none was named.
    [[nodiscard]] QString object() const;
    [[nodiscard]] const IncidentSession *session(qint64 spid, const QDateTime &loginTime) const;
};

// Follows the samples of any number of servers and keeps one incident per blocking
// chain: the sessions connected through blocking (blocked ones and their blockers, by
// spid and login time). A chain that shares a session with an open incident's chain of
// the previous successful sample continues it, so a head that ends and leaves its victim
// at the top keeps the incident. When chains join, the joined chain continues the oldest
// incident and the others close, marked as joined into it; when a chain splits, the part
// with the incident's head (else the part keeping most of its sessions) continues it and
// the others open anew. An incident closes at the first sample where its chain is gone
// (its end the last sample that saw it), or, when the server could not be read for
// `failedIntervals` intervals, with its end unknown.
class IncidentTracker
{
public:
    struct Event
    {
        enum Kind { Opened, Updated, Closed };
        Kind kind = Updated;
        Incident incident;
    };

    explicit IncidentTracker(double intervalSeconds, int failedIntervals = 3)
        : m_intervalMs(qint64(intervalSeconds * 1000)), m_failedIntervals(failedIntervals)
    {
    }

    // The events one sample causes: the closed incidents first, then the opened and
    // updated ones, oldest first.
    [[nodiscard]] QVector<Event> add(const BlockingSample &sample);
    // Closes every open incident with its end unknown (the recorder stops).
    [[nodiscard]] QVector<Event> closeAll();
    // Takes the store's ids of the incidents in `events` (those opened get theirs there).
    void setIds(const QVector<Event> &events);
    // The open incidents of `server`, oldest first.
    [[nodiscard]] QVector<const Incident *> openIncidents(const QString &server) const;

private:
    using Key = QPair<qint64, qint64>;
    struct Tracked
    {
        Incident incident;
        QSet<Key> members; // of the last successful sample
        Key head;
        qint64 firstElapsed = 0; // the opening sample's monotonic time
    };
    struct ServerState
    {
        QVector<Tracked> open; // oldest first
        QDateTime lastOk;
        qint64 lastOkElapsed = 0;
    };
    struct Chain;
    void update(Tracked &tracked, const Chain &chain, const BlockingSample &sample, qint64 stepMs);

    qint64 m_intervalMs;
    int m_failedIntervals;
    quint64 m_serial = 0;
    QHash<QString, ServerState> m_servers;
};
