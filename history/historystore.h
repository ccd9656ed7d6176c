#pragma once

#include "incidenttracker.h"

#include <QDateTime>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

#include <array>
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

// One row of the ranking of heads.
struct RankingRow
{
    QString key;               // the program, login, host, object or statement
    double blockedSessionSeconds = 0;
    int incidents = 0;         // each incident once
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

// Where a server's event file was last read up to.
struct StoredEventCursor
{
    QString file;
    qint64 offset = -1;
    int taken = 0;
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

    // Opens or creates the file for writing and brings its schema up to date. The folder
    // is made 0700 when missing; the file 0600. Refused (false with `error`) when the
    // folder or the file is a symbolic link or another user's, or the folder is writable
    // by others. Only SQLite's own verdict that the file is no database or corrupt moves
    // it aside, with its -wal and -shm, as "<name>.corrupt-yyyyMMdd-HHmmss" and starts a
    // new one (`notice` says so); busy, locked, read-only or full is an error and the
    // file stays. Never opens the file other than through SQLite, so another connection
    // of this process keeps its locks.
    bool open(const QString &path, QString *error, QString *notice = nullptr);
    // Opens an existing file to read, with the same checks, changing nothing: no mode,
    // no folder, no schema step (an older file is brought up to date by a writing open
    // first, when the file may be written). Works on a read-only filesystem.
    bool openReadOnly(const QString &path, QString *error);
    [[nodiscard]] bool isOpen() const;
    [[nodiscard]] bool isReadOnly() const { return m_readOnly; }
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

    // Keeps the events of `server` that are not stored yet (by identity) and, when given,
    // the cursor its read stopped at, in one transaction; `added` gets the indexes into
    // `events` of those newly kept. False with `error` when nothing could be written.
    bool addServerEvents(const QString &server, const QVector<StoredServerEvent> &events,
                         const std::optional<StoredEventCursor> &cursor, QVector<int> *added, QString *error);
    [[nodiscard]] std::optional<StoredEventCursor> eventCursor(const QString &server) const;
    // The events in [from, to), oldest first; `server` empty: every server; with `withXml`
    // the deadlocks' XML too.
    [[nodiscard]] QVector<StoredServerEvent> serverEvents(const QDateTime &from, const QDateTime &to,
                                                          const QString &server = QString(), bool withXml = false) const;

    // Removes the incidents whose last sample, and the samples, are before `cutoff`,
    // oldest first in short transactions, then what no incident refers to any more, and
    // shrinks the file; returns the incidents removed, -1 on failure.
    int removeBefore(const QDateTime &cutoff);
    // Removes the oldest incidents (and samples up to them) until the file's used pages
    // fit in `maxBytes`, then shrinks the file; returns the incidents removed, -1 on failure.
    int trimToSize(qint64 maxBytes);
    // The time before which retention removed history; invalid when it never did.
    [[nodiscard]] QDateTime retainedSince() const;

    // Off: commits never copy the WAL into the file (checkpoint() does, elsewhere).
    bool setAutoCheckpoint(bool on);
    // Copies what it can of the WAL into the file without waiting for readers; when the
    // WAL has grown past walTruncateBytes, also waits briefly (walTruncateWaitMs) for them
    // to restart and truncate it. False with `error` on a failure other than busy.
    bool checkpoint(QString *error = nullptr);

    // Many writes in one transaction (a synthetic history): write() then neither begins
    // nor commits; false when the transaction could not begin or commit.
    bool beginBulk();
    bool endBulk();

    static constexpr int schemaVersion = 6;
    // A WAL reset after a checkpoint is cut back to this size.
    static constexpr qint64 walLimitBytes = 8 << 20;
    static constexpr qint64 walTruncateBytes = 32 << 20;
    static constexpr int walTruncateWaitMs = 250;
    static constexpr int busyTimeoutMs = 5000;
    // An open incident's sessions have their times and waits rewritten every so many samples.
    static constexpr int refreshSamples = 12;
    // How far a wait may stray from the time that passed and still count as the same wait.
    static constexpr qint64 waitToleranceMs = 1000;
    // Incidents removed per retention transaction; pages freed per incremental vacuum step.
    static constexpr int retentionBatch = 500;
    static constexpr int vacuumPages = 2048;
    // Entries the text and session id caches hold before they start again.
    static constexpr int cacheLimit = 200000;

private:
    enum class Opened { Ok, Failed, Corrupt };
    Opened connect(const QString &path, bool readOnly, bool immutable, QString *error);
    bool migrate(QString *error);
    // Closes the incidents of `server` left open by a recorder that ended without closing
    // them (killed, crashed): their end unknown, at their last sample.
    bool closeLeftovers(qint64 serverId, QString *error);
    // Forgets the ids cached from the file when another connection changed it.
    void dropCachesIfChanged();
    qint64 serverId(const QString &address, QString *error);
    qint64 statementId(const QString &text, QString *error);
    // The id of `text` in texts (null for an empty text).
    QVariant textId(const QString &text, QString *error);
    // The id of the session in sessions, its facts stored the first time.
    qint64 sessionId(qint64 server, qint64 spid, const QDateTime &loginTime, const QString &login, const QString &host,
                     const QString &program, const QString &database, QString *error);
    int removeOlderThan(qint64 t);
    void shrink();
    bool writeIncident(Incident *incident, qint64 serverId, QString *error);

    // The statement `sql`, prepared once per connection.
    QSqlQuery *prepared(const QString &sql, QString *error);
    // Binds `values` in order and runs `sql`; `out` keeps the query open for its rows.
    bool run(const QString &sql, std::initializer_list<QVariant> values, QString *error, QSqlQuery **out = nullptr);

    QString m_connectionName;
    std::map<QString, std::unique_ptr<QSqlQuery>> m_prepared;
    QHash<QByteArray, qint64> m_statementIds;            // by hash
    // What is stored of an open incident, so that only changes are written.
    struct Written
    {
        QHash<QByteArray, QByteArray> sessions; // spid|login time -> what its row says
        int heads = 0;
        // The last point stored, and how the samples after it went on: 0 unknown yet,
        // 1 the same values, 2 the same waits grown by the time that passed.
        std::optional<IncidentPoint> point;
        int pointMode = 0;
        QDateTime peak;
    };
    QHash<qint64, Written> m_written;
    QHash<QString, qint64> m_textIds;
    QHash<QByteArray, qint64> m_sessionIds; // server|spid|login time
    QString m_path;
    QHash<QString, qint64> m_serverIds;
    QHash<QString, bool> m_lastStoredQuiet; // per server: whether the last sample kept was quiet
    QSet<QString> m_knownServers; // written through this store since it was made
    qint64 m_dataVersion = -1;
    bool m_bulk = false;
    bool m_readOnly = false;
};
