#include "historystore.h"
#include "historytime.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    m_storedHeads.clear();
    if (!QSqlDatabase::contains(m_connectionName))
        return;
    {
        QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(m_connectionName);
    m_serverIds.clear();
}

bool HistoryStore::open(const QString &path, QString *error, QString *notice)
{
    close();
    m_path = path;
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath())) {
        *error = QStringLiteral("无法创建历史文件夹 %1").arg(info.absolutePath());
        return false;
    }
    ::chmod(QFile::encodeName(info.absolutePath()).constData(), 0700);
    // The file is made 0600 before SQLite opens it, so it is never readable by others.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = QStringLiteral("无法写入历史文件 %1：%2").arg(path, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    ::fchmod(fd, 0600);
    ::close(fd);

    for (int attempt = 0; attempt < 2; ++attempt) {
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
            db.setDatabaseName(path);
            db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
            QString why;
            bool usable = db.open();
            if (!usable)
                why = db.lastError().text();
            if (usable) {
                // Reading the schema reads the header and the first page: a file that is no
                // database fails here. (A full integrity check would read the whole file.)
                QSqlQuery check(db);
                usable = check.exec(QStringLiteral("select count(*) from sqlite_master")) && check.next();
                if (!usable)
                    why = check.lastError().text();
            }
            if (usable) {
                if (execText(db, QStringLiteral("pragma journal_mode=wal"), error)
                    && execText(db, QStringLiteral("pragma synchronous=normal"), error) && migrate(error))
                    return true;
                // A file that is busy or read-only stays where it is.
                db.close();
                QSqlDatabase::removeDatabase(m_connectionName);
                return false;
            }
            db.close();
            if (attempt == 1) {
                *error = why;
                QSqlDatabase::removeDatabase(m_connectionName);
                return false;
            }
        }
        QSqlDatabase::removeDatabase(m_connectionName);
        const QString aside = path + QStringLiteral(".corrupt-")
                              + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
        if (!QFile::rename(path, aside)) {
            *error = QStringLiteral("历史文件 %1 已损坏，且无法移开").arg(path);
            return false;
        }
        for (const char *suffix : {"-wal", "-shm"})
            QFile::remove(path + QLatin1String(suffix));
        if (notice)
            *notice = QStringLiteral("历史文件已损坏，已移到 %1，并新建了一个").arg(aside);
        const int fresh = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fresh >= 0)
            ::close(fresh);
    }
    return false;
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
    m_serverIds.insert(address, id);
    return id;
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
    if (!run(QStringLiteral("insert into statements(hash, text) values(?, ?) on conflict(hash) do nothing"),
             {hash, text}, error))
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

    // Sessions seen in this sample (all of them the first time and at the close); each
    // session's statements once per incident.
    QSet<QByteArray> &written = m_writtenStatements[in->id];
    for (const IncidentSession &is : std::as_const(in->sessions)) {
        if (is.lastSeen != in->last && in->open && in->samples > 1)
            continue;
        const QString loginTime = serverTimeText(is.loginTime);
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
        for (int i = 0; i < is.statements.size(); ++i) {
            const QByteArray key = QByteArray::number(is.spid) + '|' + loginTime.toLatin1() + '|'
                                   + QCryptographicHash::hash(is.statements.at(i).toUtf8(), QCryptographicHash::Md5);
            if (written.contains(key))
                continue;
            const qint64 id = statementId(is.statements.at(i), error);
            if (!id
                || !run(QStringLiteral("insert into incident_statements(incident_id, spid, login_time, seq, statement_id)"
                                       " values(?, ?, ?, ?, ?) on conflict do nothing"),
                        {in->id, is.spid, loginTime, i, id}, error))
                return false;
            written.insert(key);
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
    if (!in->open) {
        m_writtenStatements.remove(in->id);
        m_storedHeads.remove(in->id);
    }

    // The chain as recorded at the peak, rewritten when this sample is the peak.
    if (in->peakChain.isEmpty() || in->points.isEmpty() || in->points.last().blocked != in->peakBlocked
        || in->points.last().time != in->last)
        return true;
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
    if (!m_bulk && !db.transaction()) {
        *error = db.lastError().text();
        return false;
    }
    const auto fail = [&] {
        if (!m_bulk)
            db.rollback();
        // What the rolled-back transaction wrote is not there: forget it.
        m_serverIds.clear();
        m_statementIds.clear();
        m_writtenStatements.clear();
        m_storedHeads.clear();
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
    if (!m_bulk && !db.commit()) {
        *error = db.lastError().text();
        return fail();
    }
    m_lastStoredQuiet.insert(sample.server, quiet);
    return true;
}

bool HistoryStore::setAutoCheckpoint(bool on)
{
    return isOpen()
           && execText(QSqlDatabase::database(m_connectionName, false),
                       QStringLiteral("pragma wal_autocheckpoint = %1").arg(on ? 1000 : 0), nullptr);
}

bool HistoryStore::checkpoint()
{
    return isOpen()
           && execText(QSqlDatabase::database(m_connectionName, false), QStringLiteral("pragma wal_checkpoint(passive)"),
                       nullptr);
}

bool HistoryStore::beginBulk()
{
    m_bulk = isOpen() && QSqlDatabase::database(m_connectionName, false).transaction();
    return m_bulk;
}

bool HistoryStore::endBulk()
{
    if (!m_bulk)
        return false;
    m_bulk = false;
    return QSqlDatabase::database(m_connectionName, false).commit();
}

