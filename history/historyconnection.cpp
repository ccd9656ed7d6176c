#include "historyconnection.h"
#include "historyplace.h"
#include "historyschema.h"
#include "historytime.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QUuid>
#include <QVariant>

#include <array>


using namespace historytime;

// A fresh UUID in the name gives every object its own entry in QSqlDatabase's per-process
// registry, so a writer, its readers and the temporary writer of openReadOnly never share one.
HistoryConnection::HistoryConnection()
    : m_connectionName(QStringLiteral("morvane-history-") + QUuid::createUuid().toString(QUuid::WithoutBraces))
{
}

HistoryConnection::~HistoryConnection()
{
    close();
}

bool HistoryConnection::isOpen() const
{
    // The registry is asked first so a closed object does not look up a removed name.
    return QSqlDatabase::contains(m_connectionName) && database().isOpen();
}

void HistoryConnection::close()
{
    // Cached queries go first: queries still alive when the name is removed keep the connection in
    // use, and Qt warns.
    m_prepared.clear();
    m_readOnly = false;
    if (!QSqlDatabase::contains(m_connectionName))
        return;
    {
        QSqlDatabase db = database();
        db.close();
    }
    QSqlDatabase::removeDatabase(m_connectionName);
}

QSqlDatabase HistoryConnection::database() const
{
    // With false, a closed connection is handed back as is, not reopened.
    return QSqlDatabase::database(m_connectionName, false);
}

namespace {

// SQLite's primary result code of a failure (the driver reports extended codes).
int primaryCode(const QSqlError &e)
{
    // For example SQLITE_CORRUPT_VTAB, 267, masks to 11; an empty code reads as 0.
    return e.nativeErrorCode().toInt() & 0xff;
}

bool isCorruptVerdict(const QSqlError &e)
{
    const int code = primaryCode(e);
    // Only these two mean the file itself is bad; busy, locked, read-only or full end as Failed
    // and the file stays.
    return code == 11 /* SQLITE_CORRUPT */ || code == 26 /* SQLITE_NOTADB */;
}

} // namespace

// Expects the name to be unregistered: callers close first, and a Failed result removes it again,
// so another connect may follow. Corrupt comes back with the connection still registered and open,
// and the caller must close it. `error` is set on every failure, prefixed with the path.
HistoryConnection::Opened HistoryConnection::connect(const QString &path, bool readOnly, bool immutable, QString *error)
{
    QSqlError failure;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
        // A read-only open, for example, gives "QSQLITE_BUSY_TIMEOUT=5000;QSQLITE_OPEN_READONLY".
        QString options = QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(busyTimeoutMs);
        if (readOnly)
            options += QStringLiteral(";QSQLITE_OPEN_READONLY");
        if (immutable) {
            options += QStringLiteral(";QSQLITE_OPEN_URI");
            // The immutable flag needs the file as a URI, so the path is percent-encoded into a
            // file URL and the driver is told to parse URIs.
            db.setDatabaseName(QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded) + QStringLiteral("?immutable=1"));
        } else {
            db.setDatabaseName(path);
        }
        db.setConnectOptions(options);
        if (!db.open()) {
            failure = db.lastError();
        } else {
            // Reading the schema reads the header and the first page through SQLite: a
            // file that is no database fails here with SQLite's own verdict.
            QSqlQuery check(db);
            if (!check.exec(QStringLiteral("select count(*) from sqlite_master")) || !check.next())
                failure = check.lastError();
        }
        if (!failure.isValid() && !readOnly) {
            QSqlQuery q(db);
            // auto_vacuum first: it takes only on a file with no page yet (or at a vacuum).
            for (const QString &pragma : {QStringLiteral("pragma auto_vacuum=incremental"),
                                          QStringLiteral("pragma journal_mode=wal"), QStringLiteral("pragma synchronous=normal"),
                                          QStringLiteral("pragma journal_size_limit=%1").arg(walLimitBytes)})
                if (!q.exec(pragma)) {
                    failure = q.lastError();
                    break;
                }
        }
        if (!failure.isValid()) {
            // Read-only is recorded only on success; a failed connect keeps the false that close
            // set.
            m_readOnly = readOnly;
            return Opened::Ok;
        }
        *error = QStringLiteral("历史文件 %1：%2").arg(path, failure.text());
        // Left open: SQLite deletes the WAL when its last connection closes, so the file
        // and its WAL are moved aside first.
        if (isCorruptVerdict(failure))
            return Opened::Corrupt;
        // Closed inside the scope so removeDatabase below finds no handle in use.
        db.close();
    }
    QSqlDatabase::removeDatabase(m_connectionName);
    return Opened::Failed;
}

// Two attempts at most: the first may end Corrupt, move the file aside and loop to create a new
// one, while a second Corrupt gives up, so a file is moved aside once per call. The place check
// runs again before the new file is made.
bool HistoryConnection::open(const QString &path, QString *error, QString *notice)
{
    close();
    m_path = path;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (const QString refused = checkHistoryPlace(path, true); !refused.isEmpty()) {
            *error = refused;
            return false;
        }
        const Opened opened = connect(path, false, false, error);
        if (opened == Opened::Ok) {
            // Schema migration, then the recorder UUID; if either fails the connection is closed
            // so nothing half-ready stays open.
            if (historyschema::migrate(database(), error) && ensureRecorderUuid(error))
                return true;
            close();
            return false;
        }
        // connect has already removed the connection.
        if (opened == Opened::Failed)
            return false;
        if (attempt == 1) {
            close();
            return false;
        }
        // The aside name is the path plus ".corrupt-" and the local time to the second.
        const QString aside = path + QStringLiteral(".corrupt-")
                              + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
        // The corrupt connection is still open here, so SQLite has not yet deleted the WAL.
        const bool moved = QFile::rename(path, aside);
        // The WAL may hold the only copy of the last samples: it goes along, never away.
        for (const char *suffix : {"-wal", "-shm"})
            if (moved && QFile::exists(path + QLatin1String(suffix)))
                QFile::rename(path + QLatin1String(suffix), aside + QLatin1String(suffix));
        // Closed only now, once the files it would clean up have moved.
        close();
        if (!moved) {
            *error = QStringLiteral("历史文件 %1 已损坏，且无法移开").arg(path);
            return false;
        }
        if (notice)
            *notice = QStringLiteral("历史文件已损坏，已移到 %1，并新建了一个").arg(aside);
    }
    return false;
}

// An open file with an older user_version is closed, upgraded by a temporary writer and reopened;
// a newer one is refused. A version that cannot be read counts as -1.
bool HistoryConnection::openReadOnly(const QString &path, QString *error)
{
    close();
    m_path = path;
    if (const QString refused = checkHistoryPlace(path, false); !refused.isEmpty()) {
        *error = refused;
        return false;
    }
    Opened opened = connect(path, true, false, error);
    // Without -wal and -shm and no right to make them (a read-only filesystem, where
    // nothing can be writing either) SQLite reads the file as it stands.
    if (opened == Opened::Failed && onReadOnlyFilesystem(path))
        opened = connect(path, true, true, error);
    if (opened != Opened::Ok) {
        if (opened == Opened::Corrupt) {
            close();
            *error += QStringLiteral("（已损坏）");
        }
        return false;
    }
    QSqlQuery q(database());
    const int version = q.exec(QStringLiteral("pragma user_version")) && q.next() ? q.value(0).toInt() : -1;
    // Released before close() so no statement keeps the connection in use.
    q = QSqlQuery();
    if (version == historyschema::version)
        return true;
    close();
    if (version > historyschema::version) {
        *error = QStringLiteral("历史文件的版本 %1 比本程序新").arg(version);
        return false;
    }
    {
        // Scoped so the writer, with its own connection name, is closed before the read-only
        // reconnect.
        HistoryConnection writer;
        if (!writer.open(path, error)) {
            *error = QStringLiteral("历史文件 %1 是旧版本，需要升级后才能读取：%2").arg(path, *error);
            return false;
        }
    }
    // Reopened read-only without checking the version again.
    return connect(path, true, false, error) == Opened::Ok;
}

bool HistoryConnection::ensureRecorderUuid(QString *error)
{
    // The first writing open stores a UUID; later opens make a new one that the conflict clause
    // discards, so the stored value stays the same.
    return run(QStringLiteral("insert into meta(key, value) values('recorder_uuid', ?) on conflict(key) do nothing"),
               {QUuid::createUuid().toString(QUuid::WithoutBraces)}, error);
}

QString HistoryConnection::recorderUuid() const
{
    if (!isOpen())
        return {};
    QSqlQuery q(database());
    return q.exec(QStringLiteral("select value from meta where key = 'recorder_uuid'")) && q.next() ? q.value(0).toString()
                                                                                                   : QString();
}

qint64 HistoryConnection::dataVersion() const
{
    QSqlQuery q(database());
    return q.exec(QStringLiteral("pragma data_version")) && q.next() ? q.value(0).toLongLong() : -2;
}

QSqlQuery *HistoryConnection::prepared(const QString &sql, QString *error)
{
    // Keyed by exact SQL text, so every caller of the same text shares one query object, and rows
    // held through run's `out` are lost if that text runs again before they are read. The map owns
    // the query, and the pointer stays valid until close.
    auto it = m_prepared.find(sql);
    if (it == m_prepared.end()) {
        auto q = std::make_unique<QSqlQuery>(database());
        if (!q->prepare(sql)) {
            *error = sqlError(*q);
            return nullptr;
        }
        it = m_prepared.emplace(sql, std::move(q)).first;
    }
    return it->second.get();
}

bool HistoryConnection::run(const QString &sql, std::initializer_list<QVariant> values, QString *error, QSqlQuery **out)
{
    QSqlQuery *q = prepared(sql, error);
    if (!q)
        return false;
    // Placeholders are bound by position from 0, in the order of `values`.
    int i = 0;
    for (const QVariant &v : values)
        q->bindValue(i++, v);
    if (!q->exec()) {
        *error = sqlError(*q);
        return false;
    }
    // Without `out` the query is finished at once so it holds no read cursor on the file; with it,
    // the caller reads the rows.
    if (out)
        *out = q;
    else
        q->finish();
    return true;
}

bool HistoryConnection::setAutoCheckpoint(bool on)
{
    // 1000 pages is SQLite's default interval; 0 turns automatic checkpoints off.
    return isOpen()
           && execText(database(),
                       QStringLiteral("pragma wal_autocheckpoint = %1").arg(on ? 1000 : 0), nullptr);
}

bool HistoryConnection::checkpoint(QString *error)
{
    if (!isOpen())
        return false;
    QSqlDatabase db = database();
    QSqlQuery q(db);
    // A WAL that passive checkpoints could not reset (readers kept it in use) is copied
    // whole and truncated, waiting for readers and holding writers back only briefly.
    if (QFileInfo(m_path + QStringLiteral("-wal")).size() > walTruncateBytes
        && q.exec(QStringLiteral("pragma busy_timeout = %1").arg(walTruncateWaitMs))) {
        // wal_checkpoint returns a busy flag first, and 0 means the whole WAL was copied and
        // truncated. A 40 MiB WAL, past the 32 MiB of walTruncateBytes, takes this path and waits
        // up to 250 ms for readers.
        const bool truncated = q.exec(QStringLiteral("pragma wal_checkpoint(truncate)")) && q.next() && q.value(0).toInt() == 0;
        // The usual 5000 ms time-out returns whether or not the truncate worked; a failed truncate
        // falls through to the passive checkpoint.
        q.exec(QStringLiteral("pragma busy_timeout = %1").arg(busyTimeoutMs));
        if (truncated)
            return true;
    }
    if (!q.exec(QStringLiteral("pragma wal_checkpoint(passive)")) || !q.next()) {
        // Busy or locked means others hold the WAL; the copy is left for the next call and counts
        // as success.
        if (primaryCode(q.lastError()) == 5 /* SQLITE_BUSY */ || primaryCode(q.lastError()) == 6 /* SQLITE_LOCKED */)
            return true;
        if (error)
            *error = sqlError(q);
        return false;
    }
    return true;
}
