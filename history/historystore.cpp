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

#include <array>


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

QVariant HistoryStore::textId(const QString &text, QString *error)
{
    if (text.isEmpty())
        return {};
    if (const auto it = m_textIds.constFind(text); it != m_textIds.constEnd())
        return *it;
    if (!run(QStringLiteral("insert into texts(text) values(?) on conflict(text) do nothing"), {text}, error))
        return {};
    QSqlQuery *q = nullptr;
    if (!run(QStringLiteral("select id from texts where text = ?"), {text}, error, &q) || !q->next())
        return {};
    const qint64 id = q->value(0).toLongLong();
    q->finish();
    if (m_textIds.size() > cacheLimit)
        m_textIds.clear();
    m_textIds.insert(text, id);
    return id;
}

qint64 HistoryStore::sessionId(qint64 server, qint64 spid, const QDateTime &loginTime, const QString &login,
                               const QString &host, const QString &program, const QString &database, QString *error)
{
    const qint64 loginMs = loginTime.isValid() ? loginTime.toMSecsSinceEpoch() : 0;
    const QByteArray key = QByteArray::number(server) + '|' + QByteArray::number(spid) + '|' + QByteArray::number(loginMs);
    if (const auto it = m_sessionIds.constFind(key); it != m_sessionIds.constEnd())
        return *it;
    if (!run(QStringLiteral("insert into sessions(server_id, spid, login_time, login_id, host_id, program_id, db_id)"
                            " values(?, ?, ?, ?, ?, ?, ?) on conflict(server_id, spid, login_time) do nothing"),
             {server, spid, loginMs, textId(login, error), textId(host, error), textId(program, error),
              textId(database, error)},
             error))
        return 0;
    QSqlQuery *q = nullptr;
    if (!run(QStringLiteral("select id from sessions where server_id = ? and spid = ? and login_time = ?"),
             {server, spid, loginMs}, error, &q)
        || !q->next())
        return 0;
    const qint64 id = q->value(0).toLongLong();
    q->finish();
    if (m_sessionIds.size() > cacheLimit)
        m_sessionIds.clear();
    m_sessionIds.insert(key, id);
    return id;
}

bool HistoryStore::writeIncident(Incident *in, qint64 server, QString *error)
{
    if (in->id == 0) {
        QSqlQuery *q = nullptr;
        if (!run(QStringLiteral("insert into incidents(server_id, first_t, last_t, open, end_unknown, samples, peak_blocked)"
                                " values(?, ?, ?, 1, 0, 0, 0)"),
                 {server, ms(in->first), ms(in->last)}, error, &q))
            return false;
        in->id = q->lastInsertId().toLongLong();
        q->finish();
    }
    const qint64 first = ms(in->first);
    Written &done = m_written[in->id];
    const auto fact = [&](const IncidentSession &is) {
        return sessionId(server, is.spid, is.loginTime, is.login, is.host, is.program, is.database, error);
    };

    // A session's part when it joins or what it is changes, its times and waits every
    // refreshSamples samples and at the close; its statements once.
    const bool refresh = !in->open || in->samples % refreshSamples == 0;
    for (const IncidentSession &is : std::as_const(in->sessions)) {
        const QByteArray key = QByteArray::number(is.spid) + '|' + QByteArray::number(ms(is.loginTime));
        const QByteArray row = QStringList{is.waitType, is.waitResource, is.object, is.cause,
                                           QString::number(int(is.wasHead) + 2 * int(is.wasBlocked)),
                                           QString::number(is.statements.size())}
                                   .join(QChar(0))
                                   .toUtf8();
        const auto known = done.sessions.constFind(key);
        if (known != done.sessions.constEnd() && *known == row && !(refresh && (is.lastSeen == in->last || !in->open)))
            continue;
        const qint64 sid = fact(is);
        if (!sid
            || !run(QStringLiteral("insert into incident_sessions(incident_id, session_id, first_ms, last_ms, longest_wait_ms,"
                                   " wait_type_id, wait_resource_id, object_id, cause_id, role, blocked_ms)"
                                   " values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) on conflict(incident_id, session_id) do update set"
                                   " last_ms = excluded.last_ms, longest_wait_ms = excluded.longest_wait_ms,"
                                   " wait_type_id = excluded.wait_type_id, wait_resource_id = excluded.wait_resource_id,"
                                   " object_id = excluded.object_id, cause_id = excluded.cause_id, role = excluded.role,"
                                   " blocked_ms = excluded.blocked_ms"),
                    {in->id, sid, ms(is.firstSeen) - first, ms(is.lastSeen) - first, is.longestWaitMs,
                     textId(is.waitType, error), textId(is.waitResource, error), textId(is.object, error),
                     textId(is.cause, error), int(is.wasHead) + 2 * int(is.wasBlocked),
                     qRound64(is.blockedSessionSeconds * 1000)},
                    error))
            return false;
        const int stored = known == done.sessions.constEnd() ? 0 : int(known->split('\0').last().toInt());
        for (int i = stored; i < is.statements.size(); ++i) {
            const qint64 statement = statementId(is.statements.at(i), error);
            if (!statement
                || !run(QStringLiteral("insert into incident_statements(incident_id, session_id, seq, statement_id)"
                                       " values(?, ?, ?, ?) on conflict do nothing"),
                        {in->id, sid, i, statement}, error))
                return false;
        }
        done.sessions.insert(key, row);
    }

    for (; done.heads < in->heads.size(); ++done.heads) {
        const IncidentHead &h = in->heads.at(done.heads);
        const IncidentSession *is = in->session(h.spid, h.loginTime);
        const qint64 sid = is ? fact(*is) : sessionId(server, h.spid, h.loginTime, {}, {}, {}, {}, error);
        if (!sid
            || !run(QStringLiteral("insert into incident_heads(incident_id, at_ms, session_id) values(?, ?, ?)"
                                   " on conflict do nothing"),
                    {in->id, ms(h.time) - first, sid}, error))
            return false;
    }

    // Timeline points: one where the chain's counts change. A sample with the same
    // counts, or with the same waits grown by the time that passed (they go on), adds
    // nothing; the stored point says which (grows), once the second sample shows it.
    if (!in->points.isEmpty()) {
        const IncidentPoint &p = in->points.last();
        int mode = 0;
        if (done.point && done.point->blocked == p.blocked && done.point->time < p.time) {
            const IncidentPoint &q = *done.point;
            const qint64 dt = q.time.msecsTo(p.time);
            if (done.pointMode != 2 && p.longestWaitMs == q.longestWaitMs && p.waitSumMs == q.waitSumMs)
                mode = 1;
            else if (done.pointMode != 1 && qAbs(p.longestWaitMs - q.longestWaitMs - dt) <= waitToleranceMs
                     && qAbs(p.waitSumMs - q.waitSumMs - qint64(p.blocked) * dt) <= waitToleranceMs * qMax(1, p.blocked))
                mode = 2;
        }
        if (mode == 0) {
            if (!run(QStringLiteral("insert into incident_points(incident_id, at_ms, blocked, longest_ms, sum_ms, grows)"
                                    " values(?, ?, ?, ?, ?, 0) on conflict do nothing"),
                     {in->id, ms(p.time) - first, p.blocked, p.longestWaitMs, p.waitSumMs}, error))
                return false;
            done.point = p;
            done.pointMode = 0;
        } else if (done.pointMode == 0) {
            if (mode == 2
                && !run(QStringLiteral("update incident_points set grows = 1 where incident_id = ? and at_ms = ?"),
                        {in->id, ms(done.point->time) - first}, error))
                return false;
            done.pointMode = mode;
        }
    }

    // The chain at the peak, when the tracker took a new one.
    if (!in->peakChain.isEmpty() && done.peak != in->peakTime) {
        if (!run(QStringLiteral("delete from incident_chain where incident_id = ?"), {in->id}, error))
            return false;
        for (const SampledSession &ss : std::as_const(in->peakChain)) {
            const qint64 sid = sessionId(server, ss.spid, ss.loginTime, ss.login, ss.host, ss.program, ss.database, error);
            const qint64 statement = ss.statement.isEmpty() ? 0 : statementId(ss.statement, error);
            if (!sid
                || !run(QStringLiteral("insert into incident_chain(incident_id, session_id, blocker, wait_ms, wait_type_id,"
                                       " wait_resource_id, status_id, open_tran, statement_id, object_id, cause_id)"
                                       " values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) on conflict do nothing"),
                        {in->id, sid, ss.blocker ? QVariant(ss.blocker) : QVariant(), ss.waitMs, textId(ss.waitType, error),
                         textId(ss.waitResource, error), textId(ss.status, error), ss.openTran,
                         statement ? QVariant(statement) : QVariant(), textId(ss.object, error), textId(ss.cause, error)},
                        error))
                return false;
        }
        done.peak = in->peakTime;
    }

    const IncidentSession *head = in->mainHead();
    const qint64 headSession = head ? fact(*head) : 0;
    const qint64 headStatement = head && !head->statements.isEmpty() ? statementId(head->statements.first(), error) : 0;
    if (!run(QStringLiteral("update incidents set last_t = ?, open = ?, end_unknown = ?, joined_into = ?, samples = ?,"
                            " peak_blocked = ?, peak_t = ?, peak_wait_ms = ?, peak_wait_sum_ms = ?,"
                            " blocked_session_seconds = ?, head_session_id = ?, head_statement_id = ?, object_id = ?,"
                            " quiet_hours = ? where id = ?"),
             {ms(in->last), in->open ? 1 : 0, in->endUnknown ? 1 : 0, in->joinedInto ? QVariant(in->joinedInto) : QVariant(),
              in->samples, in->peakBlocked, in->peakTime.isValid() ? QVariant(ms(in->peakTime)) : QVariant(),
              in->peakWaitMs, in->peakWaitSumMs, in->blockedSessionSeconds,
              headSession ? QVariant(headSession) : QVariant(), headStatement ? QVariant(headStatement) : QVariant(),
              textId(in->object(), error), in->quietHours ? 1 : 0, in->id},
             error))
        return false;
    if (!in->open)
        m_written.remove(in->id);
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
        m_textIds.clear();
        m_sessionIds.clear();
        m_written.clear();
        for (IncidentTracker::Event &event : *events)
            if (event.kind == IncidentTracker::Event::Opened)
                event.incident.id = 0;
        return false;
    };
    const qint64 server = serverId(sample.server, error);
    if (!server)
        return fail();
    const QString queue = QStringLiteral("insert into outbox(kind, item_id, revision) values(?, ?, 1)"
                                         " on conflict(kind, item_id) do update set revision = revision + 1");
    for (IncidentTracker::Event &event : *events)
        if (!writeIncident(&event.incident, server, error) || (m_outbox && !run(queue, {0, event.incident.id}, error)))
            return fail();
    // Quiet samples are kept only where the quiet begins: the timeline reads the gaps
    // between stored samples as nothing blocked.
    const bool quiet = sample.ok && sample.blockedCount == 0;
    if (sample.time.isValid() && (!quiet || !m_lastStoredQuiet.value(sample.server, false))) {
        QSqlQuery *q = nullptr;
        if (!run(QStringLiteral("insert into samples(server_id, t, ok, error_id, duration_ms, statements, blocked, heads,"
                                " longest_ms, sum_ms, depth, sleeping_open_tran)"
                                " values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                 {server, ms(sample.time), sample.ok ? 1 : 0, sample.ok ? QVariant() : textId(sample.error, error),
                  sample.durationMs, sample.statements, sample.blockedCount, sample.headCount, sample.longestWaitMs,
                  sample.waitSumMs, sample.maxChainDepth, sample.sleepingWithOpenTran},
                 error, &q))
            return fail();
        const QVariant sampleId = q->lastInsertId();
        q->finish();
        if (m_outbox && !run(queue, {1, sampleId}, error))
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

