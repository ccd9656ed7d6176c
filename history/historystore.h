#pragma once

#include "incidenttracker.h"

#include <QDateTime>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

#include <initializer_list>
#include <map>
#include <memory>
#include <QString>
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

// One row of the ranking of heads.
struct RankingRow
{
    QString key;               // the program, login, host, object or statement
    double blockedSessionSeconds = 0;
    int incidents = 0;         // each incident once
};

// The history file: SQLite through QSQLITE, WAL, busy time-out for a second writer,
// schema versioned by PRAGMA user_version. Each instance has its own connection and is
// used on one thread.
class HistoryStore
{
public:
    enum Grouping { ByProgram, ByLogin, ByHost, ByObject, ByStatement };

    HistoryStore();
    ~HistoryStore();
    HistoryStore(const HistoryStore &) = delete;
    HistoryStore &operator=(const HistoryStore &) = delete;

    // $XDG_STATE_HOME/morvane/history.sqlite (~/.local/state when unset).
    [[nodiscard]] static QString defaultPath();

    // Opens or creates the file (folder 0700, file 0600) and brings its schema up to
    // date. A file that is no database is moved aside as
    // "<name>.corrupt-yyyyMMdd-HHmmss" and a new one started; `notice` then says so.
    // False with `error` when the file cannot be used.
    bool open(const QString &path, QString *error, QString *notice = nullptr);
    [[nodiscard]] bool isOpen() const;
    void close();
    [[nodiscard]] QString path() const { return m_path; }

    // Writes one sample and the incident events it caused, in one transaction. Opened
    // incidents get their id in `events`. False with `error` when the write failed
    // (nothing of it is kept). A sample without a time writes the events alone.
    bool write(const BlockingSample &sample, QVector<IncidentTracker::Event> *events, QString *error);

    // Incidents that overlap [from, to), oldest first; `server` empty: every server.
    [[nodiscard]] QVector<IncidentSummary> incidents(const QDateTime &from, const QDateTime &to,
                                                     const QString &server = QString()) const;
    // One incident in full; none when there is no such id.
    [[nodiscard]] std::optional<Incident> incident(qint64 id) const;
    // The samples stored for [from, to) of `server`.
    [[nodiscard]] QVector<TimelinePoint> timeline(const QDateTime &from, const QDateTime &to,
                                                  const QString &server) const;
    // Heads ranked by the blocked session-seconds they held up in incidents that began in
    // [from, to), most first.
    [[nodiscard]] QVector<RankingRow> ranking(Grouping grouping, const QDateTime &from, const QDateTime &to,
                                              const QString &server = QString()) const;
    [[nodiscard]] QStringList servers() const;

    // Removes incidents that ended and samples taken before `cutoff`; returns the
    // incidents removed, -1 on failure.
    int removeBefore(const QDateTime &cutoff);

    // Off: commits never copy the WAL into the file (checkpoint() does, elsewhere).
    bool setAutoCheckpoint(bool on);
    // Copies what it can of the WAL into the file without waiting for readers.
    bool checkpoint();

    // Many writes in one transaction (a synthetic history): write() then neither begins
    // nor commits; false when the transaction could not begin or commit.
    bool beginBulk();
    bool endBulk();

    static constexpr int schemaVersion = 2;

private:
    bool migrate(QString *error);
    qint64 serverId(const QString &address, QString *error);
    qint64 statementId(const QString &text, QString *error);
    bool writeIncident(Incident *incident, qint64 serverId, QString *error);

    // The statement `sql`, prepared once per connection.
    QSqlQuery *prepared(const QString &sql, QString *error);
    // Binds `values` in order and runs `sql`; `out` keeps the query open for its rows.
    bool run(const QString &sql, std::initializer_list<QVariant> values, QString *error, QSqlQuery **out = nullptr);

    QString m_connectionName;
    std::map<QString, std::unique_ptr<QSqlQuery>> m_prepared;
    QHash<QByteArray, qint64> m_statementIds;            // by hash
    QHash<qint64, QSet<QByteArray>> m_writtenStatements; // per open incident: session|statement written
    QHash<qint64, int> m_storedHeads;                    // per open incident
    QString m_path;
    QHash<QString, qint64> m_serverIds;
    QHash<QString, bool> m_lastStoredQuiet;
    bool m_bulk = false; // per server: whether the last sample kept was quiet
};
