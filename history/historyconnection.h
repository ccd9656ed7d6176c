#pragma once

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

#include <initializer_list>
#include <map>
#include <memory>

// One connection to the history file: SQLite through QSQLITE, WAL, busy time-out for a
// second writer, schema versioned by PRAGMA user_version. Used on one thread; the
// writer, readers, retention, outbox and servers' events all talk through it.
class HistoryConnection
{
public:
    HistoryConnection();
    ~HistoryConnection();
    HistoryConnection(const HistoryConnection &) = delete;
    HistoryConnection &operator=(const HistoryConnection &) = delete;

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
    // Open and not read-only.
    [[nodiscard]] bool isWritable() const { return !m_readOnly && isOpen(); }
    void close();
    [[nodiscard]] QString path() const { return m_path; }
    [[nodiscard]] QSqlDatabase database() const;

    // This file's recorder in a team's database: a UUID made once with the file; empty
    // when the file is not open or was never opened for writing.
    [[nodiscard]] QString recorderUuid() const;
    // Grows whenever another connection commits to the file; -2 when it cannot be read.
    [[nodiscard]] qint64 dataVersion() const;

    // Off: commits never copy the WAL into the file (checkpoint() does, elsewhere).
    bool setAutoCheckpoint(bool on);
    // Copies what it can of the WAL into the file without waiting for readers; when the
    // WAL has grown past walTruncateBytes, also waits briefly (walTruncateWaitMs) for them
    // to restart and truncate it. False with `error` on a failure other than busy.
    bool checkpoint(QString *error = nullptr);

    // The statement `sql`, prepared once per connection.
    QSqlQuery *prepared(const QString &sql, QString *error);
    // Binds `values` in order and runs `sql`; `out` keeps the query open for its rows.
    bool run(const QString &sql, std::initializer_list<QVariant> values, QString *error, QSqlQuery **out = nullptr);

    // A WAL reset after a checkpoint is cut back to this size.
    static constexpr qint64 walLimitBytes = 8 << 20;
    static constexpr qint64 walTruncateBytes = 32 << 20;
    static constexpr int walTruncateWaitMs = 250;
    static constexpr int busyTimeoutMs = 5000;

private:
    enum class Opened { Ok, Failed, Corrupt };
    Opened connect(const QString &path, bool readOnly, bool immutable, QString *error);
    bool ensureRecorderUuid(QString *error);

    QString m_connectionName;
    QString m_path;
    std::map<QString, std::unique_ptr<QSqlQuery>> m_prepared;
    bool m_readOnly = false;
};
