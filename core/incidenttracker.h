#pragma once

#include "blockingsample.h"

#include <QDateTime>
#include <QHash>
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

// When a session became the head of the incident's longest chain.
struct IncidentHead
{
    QDateTime time;
    qint64 spid = 0;
    QDateTime loginTime;
};

// One sample's counts, for the timeline.
struct IncidentPoint
{
    QDateTime time;
    int blocked = 0;
    qint64 longestWaitMs = 0;
};

// One blocking episode on one server.
struct Incident
{
    qint64 id = 0;          // the store's id; 0 until stored
    QString server;
    QDateTime first;        // first and last sample that saw blocking (client clock, UTC)
    QDateTime last;
    bool open = true;
    bool endUnknown = false; // closed because the server could not be read
    int samples = 0;
    int peakBlocked = 0;
    qint64 peakWaitMs = 0;   // the longest single wait seen
    qint64 peakWaitSumMs = 0; // the largest sum of the waits of one sample
    double blockedSessionSeconds = 0;
    QVector<IncidentSession> sessions;
    QVector<IncidentHead> heads;
    QVector<IncidentPoint> points;
    // The blocking sessions of the sample with the most blocked, as read then.
    QVector<SampledSession> peakChain;

    [[nodiscard]] qint64 durationMs() const { return first.msecsTo(last); }
    // The session that held up the most session-seconds as a head; nullptr when none.
    [[nodiscard]] const IncidentSession *mainHead() const;
    // The object the blocked session with the longest named wait waited on; empty when
    // none was named.
    [[nodiscard]] QString object() const;
    [[nodiscard]] const IncidentSession *session(qint64 spid, const QDateTime &loginTime) const;
};

// Follows the samples of any number of servers and keeps one incident per server open at
// a time. An incident opens at the first sample with a session blocked by another; it
// continues while each sample's blocking sessions (blocked ones and their blockers, by
// spid and login time) share one with the previous successful sample's, so a head that
// ends and leaves its victim at the top keeps the incident; it closes at a sample where
// nothing is blocked (its end the last sample that saw blocking), or, when the server
// could not be read for `failedIntervals` intervals, with its end unknown.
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

    // The events one sample causes, in order (a Closed may precede an Opened).
    [[nodiscard]] QVector<Event> add(const BlockingSample &sample);
    // Closes every open incident with its end unknown (the recorder stops).
    [[nodiscard]] QVector<Event> closeAll();
    // Gives the open incident of `server` its store id.
    void setId(const QString &server, qint64 id);
    [[nodiscard]] const Incident *openIncident(const QString &server) const;

private:
    struct ServerState
    {
        bool hasIncident = false;
        Incident incident;
        QSet<QPair<qint64, qint64>> previousKeys; // of the last successful sample
        QDateTime lastOk;
    };
    void update(ServerState &state, const BlockingSample &sample, qint64 stepMs);

    qint64 m_intervalMs;
    int m_failedIntervals;
    QHash<QString, ServerState> m_servers;
};
