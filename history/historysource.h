#pragma once

#include "incidenttracker.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVector>

#include <optional>

// One line of an incident list.
struct IncidentSummary
{
    qint64 id = 0;
    QString server;
    QDateTime first;
    QDateTime last;
    bool open = false;
    bool endUnknown = false;
    int peakBlocked = 0;
    qint64 peakWaitMs = 0;
    double blockedSessionSeconds = 0;
    qint64 headSpid = 0;
    QString headLogin;
    QString headHost;
    QString headProgram;
    QString headStatement;
    QString object; // empty while unknown
    QString recorder; // who recorded it, in a team's history; empty in the local file
    qint64 joinedInto = 0; // the incident whose chain it joined, when it ended so
    bool quietHours = false; // quiet hours held back its alert
    [[nodiscard]] qint64 durationMs() const { return first.msecsTo(last); }
};

// A stored sample's counts, for the timeline; failed samples are gaps.
struct TimelinePoint
{
    QDateTime time;
    bool ok = true;
    int blocked = 0;
    qint64 longestWaitMs = 0;
};

// A deadlock or a long lock wait a server's system_health session recorded, as the
// history keeps it.
struct StoredServerEvent
{
    enum Kind { Deadlock = 1, LockWait = 2 };
    Kind kind = Deadlock;
    QString server;
    QDateTime time;     // UTC
    QString identity;   // its time and a hash of its XML
    QString signature;  // a deadlock's: the same for repeats of the same deadlock
    QString victims;    // a deadlock's: login / program of each victim
    QString objects;    // a deadlock's objects; a wait's resource
    int sessionId = 0;  // a wait's
    QString waitType;   // a wait's
    qint64 durationMs = 0;
    QString statement;  // a wait's; a deadlock's victim's
    QString xml;        // a deadlock's, as the server wrote it (read only when asked for)
};

// One row of the ranking of heads.
struct RankingRow
{
    QString key;               // the program, login, host, object or statement
    double blockedSessionSeconds = 0;
    int incidents = 0;         // each incident once
};

// The servers whose address holds every blank-separated word of `filter` (any case), in
// their order; all of them for an empty filter.
[[nodiscard]] QStringList serversMatching(const QStringList &servers, const QString &filter);

// What the history's reports and window read: the local file or a team's database.
class HistorySource
{
public:
    enum Grouping { ByProgram, ByLogin, ByHost, ByObject, ByStatement };

    virtual ~HistorySource() = default;
    // Incidents that overlap [from, to), oldest first; `server` empty: every server.
    [[nodiscard]] virtual QVector<IncidentSummary> incidents(const QDateTime &from, const QDateTime &to,
                                                             const QString &server = QString()) const = 0;
    // One incident in full; none when there is no such id.
    [[nodiscard]] virtual std::optional<Incident> incident(qint64 id) const = 0;
    // The samples stored for [from, to) of `server`.
    [[nodiscard]] virtual QVector<TimelinePoint> timeline(const QDateTime &from, const QDateTime &to,
                                                          const QString &server) const = 0;
    // Heads ranked by the blocked session-seconds they held up in incidents that began in
    // [from, to), most first.
    [[nodiscard]] virtual QVector<RankingRow> ranking(Grouping grouping, const QDateTime &from, const QDateTime &to,
                                                      const QString &server = QString()) const = 0;
    [[nodiscard]] virtual QStringList servers() const = 0;
    // The servers' deadlocks and long lock waits in [from, to), oldest first; `server`
    // empty: every server. Their XML only when `withXml`.
    [[nodiscard]] virtual QVector<StoredServerEvent> serverEvents(const QDateTime &from, const QDateTime &to,
                                                                  const QString &server = QString(),
                                                                  bool withXml = false) const = 0;
    // Why the last read failed, its result then empty; empty when it worked. A failed read
    // is never an empty history.
    [[nodiscard]] virtual QString readError() const { return {}; }
};
