#pragma once

#include "historysource.h"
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
class HistoryStore : public HistorySource
{
public:
    HistoryStore();
    ~HistoryStore() override;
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
                                                     const QString &server = QString()) const override;
    // One incident in full; none when there is no such id.
    [[nodiscard]] std::optional<Incident> incident(qint64 id) const override;
    // The incidents of `ids` in full, by id; missing ids left out.
    [[nodiscard]] QVector<Incident> incidentsById(const QVector<qint64> &ids) const;
    // The samples stored for [from, to) of `server`.
    [[nodiscard]] QVector<TimelinePoint> timeline(const QDateTime &from, const QDateTime &to,
                                                  const QString &server) const override;
    // Heads ranked by the blocked session-seconds they held up in incidents that began in
    // [from, to), most first.
    [[nodiscard]] QVector<RankingRow> ranking(Grouping grouping, const QDateTime &from, const QDateTime &to,
                                              const QString &server = QString()) const override;
    [[nodiscard]] QStringList servers() const override;

    // Keeps the events of `server` that are not stored yet (by identity) and, when given,
    // the cursor its read stopped at, in one transaction; `added` gets the indexes into
    // `events` of those newly kept. False with `error` when nothing could be written.
    bool addServerEvents(const QString &server, const QVector<StoredServerEvent> &events,
                         const std::optional<StoredEventCursor> &cursor, QVector<int> *added, QString *error);
    [[nodiscard]] std::optional<StoredEventCursor> eventCursor(const QString &server) const;
    [[nodiscard]] QVector<StoredServerEvent> serverEvents(const QDateTime &from, const QDateTime &to,
                                                          const QString &server = QString(),
                                                          bool withXml = false) const override;

    // Removes the incidents whose last sample, the samples and the servers' events that are
    // before `cutoff`, oldest first in short transactions, then what no incident refers to
    // any more, and shrinks the file; returns the incidents and events removed, -1 on failure.
    // What the outbox has still to send stays.
    int removeBefore(const QDateTime &cutoff);
    // Removes the oldest incidents and servers' events (and samples up to them) until the
    // file's used pages fit in `maxBytes`, then shrinks the file; returns the incidents and
    // events removed, -1 on failure. The limit goes before the outbox: `droppedUnsent`
    // gets the queued items removed without having been sent.
    int trimToSize(qint64 maxBytes, qint64 *droppedUnsent = nullptr);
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

    // With the outbox on, every incident written and every sample stored is queued in the
    // file until markSent() takes it off: a forwarder sends it to a team's database. An
    // item written again while queued gets a new revision and stays queued.
    void setOutbox(bool on) { m_outbox = on; }
    struct OutboxItem
    {
        int kind = 0; // 0 incident, 1 sample, 2 server event
        qint64 id = 0;
        qint64 revision = 0;
    };
    struct OutboxSample
    {
        QString server;
        TimelinePoint point;
    };
    struct OutboxBatch
    {
        QVector<OutboxItem> items;     // every item read, those gone from the file too
        QVector<Incident> incidents;
        QVector<OutboxSample> samples;
        QVector<StoredServerEvent> events; // with their XML
    };
    // Up to `limit` queued items, incidents first, read as they are now; items set aside
    // are not read again.
    bool readOutbox(int limit, OutboxBatch *batch, QString *error) const;
    // Takes the batch's items off the queue, except those written again since it was read.
    bool markSent(const OutboxBatch &batch, QString *error);
    // Keeps the batch's items in the file but off the queue, with the reason the team's
    // database refused them.
    bool setAside(const OutboxBatch &batch, const QString &reason, QString *error);
    // Items queued (set-aside ones not counted); -1 when the file cannot be read.
    [[nodiscard]] qint64 outboxBacklog() const;
    // Items set aside; -1 when the file cannot be read.
    [[nodiscard]] qint64 outboxSetAside() const;
    // This file's recorder in a team's database: a UUID made once with the file; empty
    // when the file is not open or was never opened for writing.
    [[nodiscard]] QString recorderUuid() const;

    static constexpr int schemaVersion = 8;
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
    // An event from a row of (address, kind, t, identity, signature, victims, objects,
    // session_id, wait_type, duration_ms, statement, body).
    static StoredServerEvent serverEventFrom(const QSqlQuery &q, bool withXml);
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
    // `keepUnsent`: what the outbox still queues stays; else `droppedUnsent` counts it.
    int removeOlderThan(qint64 t, bool keepUnsent, qint64 *droppedUnsent = nullptr);
    bool ensureRecorderUuid(QString *error);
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
    bool m_outbox = false;
};
