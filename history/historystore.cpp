#include "historystore.h"
#include "historyplace.h"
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

HistoryStore::HistoryStore()
    : m_connectionName(QStringLiteral("morvane-history-") + QUuid::createUuid().toString(QUuid::WithoutBraces))
{
}

HistoryStore::~HistoryStore()
{
    close();
}

QString HistoryStore::defaultPath()
{
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty() || !QDir::isAbsolutePath(state))
        state = QDir::homePath() + QStringLiteral("/.local/state");
    return state + QStringLiteral("/morvane/history.sqlite");
}

bool HistoryStore::isOpen() const
{
    return QSqlDatabase::contains(m_connectionName) && QSqlDatabase::database(m_connectionName, false).isOpen();
}

void HistoryStore::close()
{
    m_prepared.clear();
    m_statementIds.clear();
    m_textIds.clear();
    m_sessionIds.clear();
    m_written.clear();
    m_dataVersion = -1;
    m_readOnly = false;
    if (!QSqlDatabase::contains(m_connectionName))
        return;
    {
        QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(m_connectionName);
    m_serverIds.clear();
}

namespace {

// SQLite's primary result code of a failure (the driver reports extended codes).
int primaryCode(const QSqlError &e)
{
    return e.nativeErrorCode().toInt() & 0xff;
}

bool isCorruptVerdict(const QSqlError &e)
{
    const int code = primaryCode(e);
    return code == 11 /* SQLITE_CORRUPT */ || code == 26 /* SQLITE_NOTADB */;
}

} // namespace

HistoryStore::Opened HistoryStore::connect(const QString &path, bool readOnly, bool immutable, QString *error)
{
    QSqlError failure;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
        QString options = QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(busyTimeoutMs);
        if (readOnly)
            options += QStringLiteral(";QSQLITE_OPEN_READONLY");
        if (immutable) {
            options += QStringLiteral(";QSQLITE_OPEN_URI");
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
            m_readOnly = readOnly;
            return Opened::Ok;
        }
        *error = QStringLiteral("历史文件 %1：%2").arg(path, failure.text());
        // Left open: SQLite deletes the WAL when its last connection closes, so the file
        // and its WAL are moved aside first.
        if (isCorruptVerdict(failure))
            return Opened::Corrupt;
        db.close();
    }
    QSqlDatabase::removeDatabase(m_connectionName);
    return Opened::Failed;
}

bool HistoryStore::open(const QString &path, QString *error, QString *notice)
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
            if (migrate(error) && ensureRecorderUuid(error))
                return true;
            close();
            return false;
        }
        if (opened == Opened::Failed)
            return false;
        if (attempt == 1) {
            close();
            return false;
        }
        const QString aside = path + QStringLiteral(".corrupt-")
                              + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
        const bool moved = QFile::rename(path, aside);
        // The WAL may hold the only copy of the last samples: it goes along, never away.
        for (const char *suffix : {"-wal", "-shm"})
            if (moved && QFile::exists(path + QLatin1String(suffix)))
                QFile::rename(path + QLatin1String(suffix), aside + QLatin1String(suffix));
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

bool HistoryStore::openReadOnly(const QString &path, QString *error)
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
    QSqlQuery q(QSqlDatabase::database(m_connectionName, false));
    const int version = q.exec(QStringLiteral("pragma user_version")) && q.next() ? q.value(0).toInt() : -1;
    q = QSqlQuery();
    if (version == schemaVersion)
        return true;
    close();
    if (version > schemaVersion) {
        *error = QStringLiteral("历史文件的版本 %1 比本程序新").arg(version);
        return false;
    }
    {
        HistoryStore writer;
        if (!writer.open(path, error)) {
            *error = QStringLiteral("历史文件 %1 是旧版本，需要升级后才能读取：%2").arg(path, *error);
            return false;
        }
    }
    return connect(path, true, false, error) == Opened::Ok;
}

bool HistoryStore::ensureRecorderUuid(QString *error)
{
    return run(QStringLiteral("insert into meta(key, value) values('recorder_uuid', ?) on conflict(key) do nothing"),
               {QUuid::createUuid().toString(QUuid::WithoutBraces)}, error);
}

QString HistoryStore::recorderUuid() const
{
    if (!isOpen())
        return {};
    QSqlQuery q(QSqlDatabase::database(m_connectionName, false));
    return q.exec(QStringLiteral("select value from meta where key = 'recorder_uuid'")) && q.next() ? q.value(0).toString()
                                                                                                   : QString();
}

qint64 HistoryStore::serverId(const QString &address, QString *error)
{
    const auto it = m_serverIds.constFind(address);
    if (it != m_serverIds.constEnd())
        return *it;
    if (!run(QStringLiteral("insert into servers(address) values(?) on conflict(address) do nothing"), {address}, error))
        return 0;
    QSqlQuery *q = nullptr;
    if (!run(QStringLiteral("select id from servers where address = ?"), {address}, error, &q) || !q->next())
        return 0;
    const qint64 id = q->value(0).toLongLong();
    q->finish();
    // The first write of a server through this connection: what is still open for it was
    // left so by a recorder that could not close it.
    if (!m_knownServers.contains(address) && !closeLeftovers(id, error))
        return 0;
    m_knownServers.insert(address);
    m_serverIds.insert(address, id);
    return id;
}

bool HistoryStore::closeLeftovers(qint64 server, QString *error)
{
    // Queued first, while they are still found open.
    return (!m_outbox
            || run(QStringLiteral("insert into outbox(kind, item_id, revision) select 0, id, 1 from incidents"
                                  " where server_id = ? and open = 1 and true"
                                  " on conflict(kind, item_id) do update set revision = revision + 1"),
                   {server}, error))
           && run(QStringLiteral("update incidents set open = 0, end_unknown = 1 where server_id = ? and open = 1"),
                  {server}, error);
}

void HistoryStore::dropCachesIfChanged()
{
    QSqlQuery q(QSqlDatabase::database(m_connectionName, false));
    const qint64 version = q.exec(QStringLiteral("pragma data_version")) && q.next() ? q.value(0).toLongLong() : -2;
    if (version == m_dataVersion)
        return;
    // Another connection committed (retention, another recorder): ids it may have
    // removed must not be used again from memory.
    m_dataVersion = version;
    m_statementIds.clear();
    m_serverIds.clear();
    m_textIds.clear();
    m_sessionIds.clear();
}

QSqlQuery *HistoryStore::prepared(const QString &sql, QString *error)
{
    auto it = m_prepared.find(sql);
    if (it == m_prepared.end()) {
        auto q = std::make_unique<QSqlQuery>(QSqlDatabase::database(m_connectionName, false));
        if (!q->prepare(sql)) {
            *error = sqlError(*q);
            return nullptr;
        }
        it = m_prepared.emplace(sql, std::move(q)).first;
    }
    return it->second.get();
}

bool HistoryStore::run(const QString &sql, std::initializer_list<QVariant> values, QString *error, QSqlQuery **out)
{
    QSqlQuery *q = prepared(sql, error);
    if (!q)
        return false;
    int i = 0;
    for (const QVariant &v : values)
        q->bindValue(i++, v);
    if (!q->exec()) {
        *error = sqlError(*q);
        return false;
    }
    if (out)
        *out = q;
    else
        q->finish();
    return true;
}

bool HistoryStore::setAutoCheckpoint(bool on)
{
    return isOpen()
           && execText(QSqlDatabase::database(m_connectionName, false),
                       QStringLiteral("pragma wal_autocheckpoint = %1").arg(on ? 1000 : 0), nullptr);
}

bool HistoryStore::checkpoint(QString *error)
{
    if (!isOpen())
        return false;
    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    QSqlQuery q(db);
    // A WAL that passive checkpoints could not reset (readers kept it in use) is copied
    // whole and truncated, waiting for readers and holding writers back only briefly.
    if (QFileInfo(m_path + QStringLiteral("-wal")).size() > walTruncateBytes
        && q.exec(QStringLiteral("pragma busy_timeout = %1").arg(walTruncateWaitMs))) {
        const bool truncated = q.exec(QStringLiteral("pragma wal_checkpoint(truncate)")) && q.next() && q.value(0).toInt() == 0;
        q.exec(QStringLiteral("pragma busy_timeout = %1").arg(busyTimeoutMs));
        if (truncated)
            return true;
    }
    if (!q.exec(QStringLiteral("pragma wal_checkpoint(passive)")) || !q.next()) {
        if (primaryCode(q.lastError()) == 5 /* SQLITE_BUSY */ || primaryCode(q.lastError()) == 6 /* SQLITE_LOCKED */)
            return true;
        if (error)
            *error = sqlError(q);
        return false;
    }
    return true;
}

bool HistoryStore::beginBulk()
{
    m_bulk = isOpen() && execText(QSqlDatabase::database(m_connectionName, false), QStringLiteral("begin immediate"), nullptr);
    return m_bulk;
}

bool HistoryStore::endBulk()
{
    if (!m_bulk)
        return false;
    m_bulk = false;
    return execText(QSqlDatabase::database(m_connectionName, false), QStringLiteral("commit"), nullptr);
}

