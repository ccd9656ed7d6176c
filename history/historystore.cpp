#include "historystore.h"
#include "historyplace.h"
#include "historytime.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QUuid>
#include <QVariant>


using namespace historytime;

namespace {

QVariant nullIfEmpty(const QString &text)
{
    return text.isEmpty() ? QVariant() : QVariant(text);
}

} // namespace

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
    m_writtenStatements.clear();
    m_writtenSessions.clear();
    m_storedHeads.clear();
    m_storedPeak.clear();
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
            for (const QString &pragma : {QStringLiteral("pragma journal_mode=wal"), QStringLiteral("pragma synchronous=normal"),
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
            if (migrate(error))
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
    return run(QStringLiteral("update incidents set open = 0, end_unknown = 1 where server_id = ? and open = 1"),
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

qint64 HistoryStore::statementId(const QString &text, QString *error)
{
    const QByteArray hash = QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256);
    const auto known = m_statementIds.constFind(hash);
    if (known != m_statementIds.constEnd())
        return *known;
    if (!run(QStringLiteral("insert into statements(hash, body) values(?, ?) on conflict(hash) do nothing"),
             {hash, qCompress(text.toUtf8())}, error))
        return 0;
    QSqlQuery *q = nullptr;
    if (!run(QStringLiteral("select id from statements where hash = ?"), {hash}, error, &q) || !q->next())
        return 0;
    const qint64 id = q->value(0).toLongLong();
    q->finish();
    m_statementIds.insert(hash, id);
    return id;
}

bool HistoryStore::writeIncident(Incident *in, qint64 server, QString *error)
{
    const IncidentSession *head = in->mainHead();
    const qint64 headStatement = head && !head->statements.isEmpty() ? statementId(head->statements.first(), error) : 0;
    if (in->id == 0) {
        QSqlQuery *q = nullptr;
        if (!run(QStringLiteral("insert into incidents(server_id, first_t, last_t, open, end_unknown) values(?, ?, ?, 1, 0)"),
                 {server, ms(in->first), ms(in->last)}, error, &q))
            return false;
        in->id = q->lastInsertId().toLongLong();
        q->finish();
    }
    if (!run(QStringLiteral(
                 "update incidents set last_t = ?, open = ?, end_unknown = ?, samples = ?, peak_blocked = ?,"
                 " peak_wait_ms = ?, peak_wait_sum_ms = ?, blocked_session_seconds = ?, head_spid = ?, head_login = ?,"
                 " head_host = ?, head_program = ?, head_statement_id = ?, object = ? where id = ?"),
             {ms(in->last), in->open ? 1 : 0, in->endUnknown ? 1 : 0, in->samples, in->peakBlocked, in->peakWaitMs,
              in->peakWaitSumMs, in->blockedSessionSeconds, head ? QVariant(head->spid) : QVariant(),
              head ? QVariant(head->login) : QVariant(), head ? QVariant(head->host) : QVariant(),
              head ? QVariant(head->program) : QVariant(), headStatement ? QVariant(headStatement) : QVariant(),
              nullIfEmpty(in->object()), in->id},
             error))
        return false;

    // A session's row when it joins or what it is changes, its times and waits every
    // refreshSamples samples and at the close; each session's statements once per incident.
    QSet<QByteArray> &written = m_writtenStatements[in->id];
    QHash<QByteArray, QByteArray> &rows = m_writtenSessions[in->id];
    const bool refresh = !in->open || in->samples % refreshSamples == 0;
    for (const IncidentSession &is : std::as_const(in->sessions)) {
        const QString loginTime = serverTimeText(is.loginTime);
        const QByteArray key = QByteArray::number(is.spid) + '|' + loginTime.toLatin1();
        const QByteArray row = QStringList{is.login, is.host, is.program, is.database, is.waitType, is.waitResource,
                                           is.object, is.cause, QString::number(int(is.wasHead) + 2 * int(is.wasBlocked)),
                                           QString::number(is.statements.size())}
                                   .join(QChar(0))
                                   .toUtf8();
        const auto known = rows.constFind(key);
        if (known != rows.constEnd() && *known == row && !(refresh && (is.lastSeen == in->last || !in->open)))
            continue;
        if (!run(QStringLiteral(
                     "insert into incident_sessions(incident_id, spid, login_time, login, host, program, db, first_t,"
                     " last_t, longest_wait_ms, wait_type, wait_resource, was_head, was_blocked, blocked_session_seconds,"
                     " object, cause)"
                     " values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) on conflict(incident_id, spid, login_time) do"
                     " update set login = excluded.login, host = excluded.host, program = excluded.program,"
                     " db = excluded.db, last_t = excluded.last_t, longest_wait_ms = excluded.longest_wait_ms,"
                     " wait_type = excluded.wait_type, wait_resource = excluded.wait_resource,"
                     " was_head = excluded.was_head, was_blocked = excluded.was_blocked,"
                     " blocked_session_seconds = excluded.blocked_session_seconds, object = excluded.object,"
                     " cause = excluded.cause"),
                 {in->id, is.spid, loginTime, is.login, is.host, is.program, is.database, ms(is.firstSeen),
                  ms(is.lastSeen), is.longestWaitMs, is.waitType, is.waitResource, is.wasHead ? 1 : 0,
                  is.wasBlocked ? 1 : 0, is.blockedSessionSeconds, nullIfEmpty(is.object), nullIfEmpty(is.cause)},
                 error))
            return false;
        rows.insert(key, row);
        for (int i = 0; i < is.statements.size(); ++i) {
            const QByteArray statementKey = QByteArray::number(is.spid) + '|' + loginTime.toLatin1() + '|'
                                   + QCryptographicHash::hash(is.statements.at(i).toUtf8(), QCryptographicHash::Md5);
            if (written.contains(statementKey))
                continue;
            const qint64 id = statementId(is.statements.at(i), error);
            if (!id
                || !run(QStringLiteral("insert into incident_statements(incident_id, spid, login_time, seq, statement_id)"
                                       " values(?, ?, ?, ?, ?) on conflict do nothing"),
                        {in->id, is.spid, loginTime, i, id}, error))
                return false;
            written.insert(statementKey);
        }
    }

    // Heads over time: the new ones.
    int &storedHeads = m_storedHeads[in->id];
    for (; storedHeads < in->heads.size(); ++storedHeads) {
        const IncidentHead &h = in->heads.at(storedHeads);
        if (!run(QStringLiteral("insert into incident_heads(incident_id, t, spid, login_time) values(?, ?, ?, ?)"),
                 {in->id, ms(h.time), h.spid, serverTimeText(h.loginTime)}, error))
            return false;
    }
    // The chain as recorded at the peak, written when the tracker took a new one.
    const bool newPeak = !in->peakChain.isEmpty() && m_storedPeak.value(in->id, -1) != in->peakBlocked;
    if (!in->open) {
        m_writtenStatements.remove(in->id);
        m_writtenSessions.remove(in->id);
        m_storedHeads.remove(in->id);
        m_storedPeak.remove(in->id);
    }
    if (!newPeak)
        return true;
    if (in->open)
        m_storedPeak.insert(in->id, in->peakBlocked);
    if (!run(QStringLiteral("delete from incident_chain where incident_id = ?"), {in->id}, error))
        return false;
    for (const SampledSession &ss : std::as_const(in->peakChain)) {
        const qint64 statement = ss.statement.isEmpty() ? 0 : statementId(ss.statement, error);
        if (!run(QStringLiteral("insert into incident_chain(incident_id, spid, blocker, login_time, wait_ms, wait_type,"
                                " wait_resource, login, host, program, db, status, open_tran, statement_id, object, cause)"
                                " values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                 {in->id, ss.spid, ss.blocker, serverTimeText(ss.loginTime), ss.waitMs, ss.waitType, ss.waitResource,
                  ss.login, ss.host, ss.program, ss.database, ss.status, ss.openTran,
                  statement ? QVariant(statement) : QVariant(), nullIfEmpty(ss.object), nullIfEmpty(ss.cause)},
                 error))
            return false;
    }
    return true;
}

bool HistoryStore::write(const BlockingSample &sample, QVector<IncidentTracker::Event> *events, QString *error)
{
    if (!isOpen()) {
        *error = QStringLiteral("历史文件未打开");
        return false;
    }
    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    // Immediate: a transaction that read first could not become a writer once another
    // connection committed, and would fail at once rather than wait.
    if (!m_bulk && !execText(db, QStringLiteral("begin immediate"), error))
        return false;
    dropCachesIfChanged();
    const auto fail = [&] {
        if (!m_bulk)
            execText(db, QStringLiteral("rollback"), nullptr);
        // What the rolled-back transaction wrote is not there: forget it.
        m_serverIds.clear();
        m_statementIds.clear();
        m_writtenStatements.clear();
        m_writtenSessions.clear();
        m_storedHeads.clear();
        m_storedPeak.clear();
        for (IncidentTracker::Event &event : *events)
            if (event.kind == IncidentTracker::Event::Opened)
                event.incident.id = 0;
        return false;
    };
    const qint64 server = serverId(sample.server, error);
    if (!server)
        return fail();
    qint64 sampleIncident = 0;
    for (IncidentTracker::Event &event : *events) {
        if (!writeIncident(&event.incident, server, error))
            return fail();
        if (event.kind != IncidentTracker::Event::Closed)
            sampleIncident = event.incident.id;
    }
    // Quiet samples are kept only where the quiet begins: the timeline reads the gaps
    // between stored samples as nothing blocked.
    const bool quiet = sample.ok && sample.blockedCount == 0;
    if (sample.time.isValid() && (!quiet || !m_lastStoredQuiet.value(sample.server, false))) {
        if (!run(QStringLiteral("insert into samples(server_id, t, ok, error, duration_ms, statements, blocked, heads,"
                                " longest_ms, sum_ms, depth, sleeping_open_tran, incident_id)"
                                " values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                 {server, ms(sample.time), sample.ok ? 1 : 0, sample.ok ? QVariant() : QVariant(sample.error),
                  sample.durationMs, sample.statements, sample.blockedCount, sample.headCount, sample.longestWaitMs,
                  sample.waitSumMs, sample.maxChainDepth, sample.sleepingWithOpenTran,
                  sampleIncident ? QVariant(sampleIncident) : QVariant()},
                 error))
            return fail();
    }
    if (!m_bulk && !execText(db, QStringLiteral("commit"), error))
        return fail();
    m_lastStoredQuiet.insert(sample.server, quiet);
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

