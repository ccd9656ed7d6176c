#include "historystore.h"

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

namespace {

const char *const schema[] = {
    "create table servers(id integer primary key, address text not null unique)",
    "create table statements(id integer primary key, hash blob not null unique, text text not null)",
    "create table samples(id integer primary key, server_id integer not null, t integer not null, ok integer not null,"
    " error text, duration_ms integer, statements integer, blocked integer, heads integer, longest_ms integer,"
    " sum_ms integer, depth integer, sleeping_open_tran integer, incident_id integer)",
    "create index samples_server_t on samples(server_id, t)",
    "create index samples_incident on samples(incident_id) where incident_id is not null",
    "create table incidents(id integer primary key, server_id integer not null, first_t integer not null,"
    " last_t integer not null, open integer not null, end_unknown integer not null, samples integer,"
    " peak_blocked integer, peak_wait_ms integer, peak_wait_sum_ms integer, blocked_session_seconds real,"
    " head_spid integer, head_login text, head_host text, head_program text, head_statement_id integer, object text)",
    "create index incidents_first on incidents(first_t)",
    "create index incidents_last on incidents(last_t)",
    "create table incident_sessions(incident_id integer not null, spid integer not null, login_time text not null,"
    " login text, host text, program text, db text, first_t integer, last_t integer, longest_wait_ms integer,"
    " wait_type text, wait_resource text, was_head integer, was_blocked integer, blocked_session_seconds real,"
    " primary key(incident_id, spid, login_time))",
    "create table incident_statements(incident_id integer not null, spid integer not null, login_time text not null,"
    " seq integer not null, statement_id integer not null, primary key(incident_id, spid, login_time, statement_id))",
    "create table incident_heads(incident_id integer not null, t integer not null, spid integer not null,"
    " login_time text)",
    "create index incident_heads_incident on incident_heads(incident_id)",
    "create table incident_chain(incident_id integer not null, spid integer not null, blocker integer,"
    " login_time text, wait_ms integer, wait_type text, wait_resource text, login text, host text, program text,"
    " db text, status text, open_tran integer, statement_id integer)",
    "create index incident_chain_incident on incident_chain(incident_id)",
};

const QString serverTimeFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz");

QString serverTimeText(const QDateTime &t)
{
    return t.isValid() ? t.toString(serverTimeFormat) : QString();
}

QDateTime serverTimeFrom(const QString &text)
{
    if (text.isEmpty())
        return {};
    QDateTime t = QDateTime::fromString(text, serverTimeFormat);
    t.setTimeSpec(Qt::UTC);
    return t;
}

qint64 ms(const QDateTime &t)
{
    return t.toMSecsSinceEpoch();
}

QDateTime fromMs(qint64 v)
{
    return QDateTime::fromMSecsSinceEpoch(v, Qt::UTC);
}

QString sqlError(const QSqlQuery &q)
{
    return q.lastError().text();
}

bool execText(QSqlDatabase db, const QString &sql, QString *error)
{
    QSqlQuery q(db);
    if (q.exec(sql))
        return true;
    if (error)
        *error = sqlError(q);
    return false;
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

bool HistoryStore::migrate(QString *error)
{
    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("pragma user_version")) || !q.next()) {
        *error = sqlError(q);
        return false;
    }
    const int version = q.value(0).toInt();
    if (version > schemaVersion) {
        *error = QStringLiteral("历史文件的版本 %1 比本程序新").arg(version);
        return false;
    }
    if (version == schemaVersion)
        return true;
    // Version 0 is a new file. Each later version adds its steps here.
    if (!db.transaction()) {
        *error = db.lastError().text();
        return false;
    }
    if (version < 1) {
        for (const char *statement : schema)
            if (!execText(db, QString::fromLatin1(statement), error)) {
                db.rollback();
                return false;
            }
    }
    if (!execText(db, QStringLiteral("pragma user_version = %1").arg(schemaVersion), error)) {
        db.rollback();
        return false;
    }
    if (!db.commit()) {
        *error = db.lastError().text();
        return false;
    }
    return true;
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
                 " head_host = ?, head_program = ?, head_statement_id = ? where id = ?"),
             {ms(in->last), in->open ? 1 : 0, in->endUnknown ? 1 : 0, in->samples, in->peakBlocked, in->peakWaitMs,
              in->peakWaitSumMs, in->blockedSessionSeconds, head ? QVariant(head->spid) : QVariant(),
              head ? QVariant(head->login) : QVariant(), head ? QVariant(head->host) : QVariant(),
              head ? QVariant(head->program) : QVariant(), headStatement ? QVariant(headStatement) : QVariant(), in->id},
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
                     " last_t, longest_wait_ms, wait_type, wait_resource, was_head, was_blocked, blocked_session_seconds)"
                     " values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) on conflict(incident_id, spid, login_time) do"
                     " update set login = excluded.login, host = excluded.host, program = excluded.program,"
                     " db = excluded.db, last_t = excluded.last_t, longest_wait_ms = excluded.longest_wait_ms,"
                     " wait_type = excluded.wait_type, wait_resource = excluded.wait_resource,"
                     " was_head = excluded.was_head, was_blocked = excluded.was_blocked,"
                     " blocked_session_seconds = excluded.blocked_session_seconds"),
                 {in->id, is.spid, loginTime, is.login, is.host, is.program, is.database, ms(is.firstSeen),
                  ms(is.lastSeen), is.longestWaitMs, is.waitType, is.waitResource, is.wasHead ? 1 : 0,
                  is.wasBlocked ? 1 : 0, is.blockedSessionSeconds},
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
                                " wait_resource, login, host, program, db, status, open_tran, statement_id)"
                                " values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                 {in->id, ss.spid, ss.blocker, serverTimeText(ss.loginTime), ss.waitMs, ss.waitType, ss.waitResource,
                  ss.login, ss.host, ss.program, ss.database, ss.status, ss.openTran,
                  statement ? QVariant(statement) : QVariant()},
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

namespace {

const QString summaryColumns = QStringLiteral(
    "i.id, s.address, i.first_t, i.last_t, i.open, i.end_unknown, i.peak_blocked, i.peak_wait_ms,"
    " i.blocked_session_seconds, i.head_spid, i.head_login, i.head_host, i.head_program, st.text, i.object");

IncidentSummary summaryFrom(const QSqlQuery &q)
{
    IncidentSummary s;
    s.id = q.value(0).toLongLong();
    s.server = q.value(1).toString();
    s.first = fromMs(q.value(2).toLongLong());
    s.last = fromMs(q.value(3).toLongLong());
    s.open = q.value(4).toInt() != 0;
    s.endUnknown = q.value(5).toInt() != 0;
    s.peakBlocked = q.value(6).toInt();
    s.peakWaitMs = q.value(7).toLongLong();
    s.blockedSessionSeconds = q.value(8).toDouble();
    s.headSpid = q.value(9).toLongLong();
    s.headLogin = q.value(10).toString();
    s.headHost = q.value(11).toString();
    s.headProgram = q.value(12).toString();
    s.headStatement = q.value(13).toString();
    s.object = q.value(14).toString();
    return s;
}

} // namespace

QVector<IncidentSummary> HistoryStore::incidents(const QDateTime &from, const QDateTime &to, const QString &server) const
{
    QVector<IncidentSummary> out;
    if (!isOpen())
        return out;
    QSqlQuery q(QSqlDatabase::database(m_connectionName, false));
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("select %1 from incidents i join servers s on s.id = i.server_id"
                             " left join statements st on st.id = i.head_statement_id"
                             " where i.last_t >= ? and i.first_t < ? %2 order by i.first_t, i.id")
                  .arg(summaryColumns, server.isEmpty() ? QString() : QStringLiteral("and s.address = ?")));
    q.addBindValue(ms(from));
    q.addBindValue(ms(to));
    if (!server.isEmpty())
        q.addBindValue(server);
    if (!q.exec())
        return out;
    while (q.next())
        out.append(summaryFrom(q));
    return out;
}

std::optional<Incident> HistoryStore::incident(qint64 id) const
{
    if (!isOpen())
        return std::nullopt;
    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    QSqlQuery q(db);
    q.prepare(QStringLiteral("select s.address, i.first_t, i.last_t, i.open, i.end_unknown, i.samples, i.peak_blocked,"
                             " i.peak_wait_ms, i.peak_wait_sum_ms, i.blocked_session_seconds"
                             " from incidents i join servers s on s.id = i.server_id where i.id = ?"));
    q.addBindValue(id);
    if (!q.exec() || !q.next())
        return std::nullopt;
    Incident in;
    in.id = id;
    in.server = q.value(0).toString();
    in.first = fromMs(q.value(1).toLongLong());
    in.last = fromMs(q.value(2).toLongLong());
    in.open = q.value(3).toInt() != 0;
    in.endUnknown = q.value(4).toInt() != 0;
    in.samples = q.value(5).toInt();
    in.peakBlocked = q.value(6).toInt();
    in.peakWaitMs = q.value(7).toLongLong();
    in.peakWaitSumMs = q.value(8).toLongLong();
    in.blockedSessionSeconds = q.value(9).toDouble();

    q.prepare(QStringLiteral("select spid, login_time, login, host, program, db, first_t, last_t, longest_wait_ms,"
                             " wait_type, wait_resource, was_head, was_blocked, blocked_session_seconds"
                             " from incident_sessions where incident_id = ? order by first_t, spid"));
    q.addBindValue(id);
    if (q.exec()) {
        while (q.next()) {
            IncidentSession s;
            s.spid = q.value(0).toLongLong();
            s.loginTime = serverTimeFrom(q.value(1).toString());
            s.login = q.value(2).toString();
            s.host = q.value(3).toString();
            s.program = q.value(4).toString();
            s.database = q.value(5).toString();
            s.firstSeen = fromMs(q.value(6).toLongLong());
            s.lastSeen = fromMs(q.value(7).toLongLong());
            s.longestWaitMs = q.value(8).toLongLong();
            s.waitType = q.value(9).toString();
            s.waitResource = q.value(10).toString();
            s.wasHead = q.value(11).toInt() != 0;
            s.wasBlocked = q.value(12).toInt() != 0;
            s.blockedSessionSeconds = q.value(13).toDouble();
            in.sessions.append(s);
        }
    }
    q.prepare(QStringLiteral("select x.spid, x.login_time, st.text from incident_statements x"
                             " join statements st on st.id = x.statement_id where x.incident_id = ? order by x.seq"));
    q.addBindValue(id);
    if (q.exec()) {
        while (q.next()) {
            const QDateTime loginTime = serverTimeFrom(q.value(1).toString());
            for (IncidentSession &s : in.sessions)
                if (s.spid == q.value(0).toLongLong() && s.loginTime == loginTime && !s.statements.contains(q.value(2).toString()))
                    s.statements.append(q.value(2).toString());
        }
    }
    q.prepare(QStringLiteral("select t, spid, login_time from incident_heads where incident_id = ? order by t"));
    q.addBindValue(id);
    if (q.exec())
        while (q.next())
            in.heads.append({fromMs(q.value(0).toLongLong()), q.value(1).toLongLong(), serverTimeFrom(q.value(2).toString())});
    q.prepare(QStringLiteral("select c.spid, c.blocker, c.login_time, c.wait_ms, c.wait_type, c.wait_resource, c.login,"
                             " c.host, c.program, c.db, c.status, c.open_tran, st.text from incident_chain c"
                             " left join statements st on st.id = c.statement_id where c.incident_id = ?"));
    q.addBindValue(id);
    if (q.exec()) {
        while (q.next()) {
            SampledSession s;
            s.spid = q.value(0).toLongLong();
            s.blocker = q.value(1).toLongLong();
            s.loginTime = serverTimeFrom(q.value(2).toString());
            s.waitMs = q.value(3).toLongLong();
            s.waitType = q.value(4).toString();
            s.waitResource = q.value(5).toString();
            s.login = q.value(6).toString();
            s.host = q.value(7).toString();
            s.program = q.value(8).toString();
            s.database = q.value(9).toString();
            s.status = q.value(10).toString();
            s.openTran = q.value(11).toLongLong();
            s.statement = q.value(12).toString();
            in.peakChain.append(s);
        }
    }
    q.prepare(QStringLiteral("select t, blocked, longest_ms from samples where incident_id = ? order by t"));
    q.addBindValue(id);
    if (q.exec())
        while (q.next())
            in.points.append({fromMs(q.value(0).toLongLong()), q.value(1).toInt(), q.value(2).toLongLong()});
    return in;
}

QVector<TimelinePoint> HistoryStore::timeline(const QDateTime &from, const QDateTime &to, const QString &server) const
{
    QVector<TimelinePoint> out;
    if (!isOpen())
        return out;
    QSqlQuery q(QSqlDatabase::database(m_connectionName, false));
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("select x.t, x.ok, x.blocked, x.longest_ms from samples x join servers s on s.id = x.server_id"
                             " where s.address = ? and x.t >= ? and x.t < ? order by x.t"));
    q.addBindValue(server);
    q.addBindValue(ms(from));
    q.addBindValue(ms(to));
    if (q.exec())
        while (q.next())
            out.append({fromMs(q.value(0).toLongLong()), q.value(1).toInt() != 0, q.value(2).toInt(), q.value(3).toLongLong()});
    return out;
}

QVector<RankingRow> HistoryStore::ranking(Grouping grouping, const QDateTime &from, const QDateTime &to,
                                          const QString &server) const
{
    QVector<RankingRow> out;
    if (!isOpen())
        return out;
    QString key;
    QString join;
    switch (grouping) {
    case ByProgram: key = QStringLiteral("x.program"); break;
    case ByLogin: key = QStringLiteral("x.login"); break;
    case ByHost: key = QStringLiteral("x.host"); break;
    case ByObject: key = QStringLiteral("i.object"); break;
    case ByStatement:
        key = QStringLiteral("st.text");
        join = QStringLiteral(" left join incident_statements y on y.incident_id = x.incident_id and y.spid = x.spid"
                              " and y.login_time = x.login_time and y.seq = 0 left join statements st on st.id = y.statement_id");
        break;
    }
    QSqlQuery q(QSqlDatabase::database(m_connectionName, false));
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("select coalesce(%1, ''), sum(x.blocked_session_seconds), count(distinct x.incident_id)"
                             " from incident_sessions x join incidents i on i.id = x.incident_id"
                             " join servers s on s.id = i.server_id%2"
                             " where x.was_head = 1 and i.first_t >= ? and i.first_t < ? %3"
                             " group by 1 order by 2 desc, 1")
                  .arg(key, join, server.isEmpty() ? QString() : QStringLiteral("and s.address = ?")));
    q.addBindValue(ms(from));
    q.addBindValue(ms(to));
    if (!server.isEmpty())
        q.addBindValue(server);
    if (q.exec())
        while (q.next())
            out.append({q.value(0).toString(), q.value(1).toDouble(), q.value(2).toInt()});
    return out;
}

QStringList HistoryStore::servers() const
{
    QStringList out;
    if (!isOpen())
        return out;
    QSqlQuery q(QSqlDatabase::database(m_connectionName, false));
    if (q.exec(QStringLiteral("select address from servers order by address")))
        while (q.next())
            out << q.value(0).toString();
    return out;
}

int HistoryStore::removeBefore(const QDateTime &cutoff)
{
    if (!isOpen())
        return -1;
    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    if (!db.transaction())
        return -1;
    QSqlQuery q(db);
    const QString old = QStringLiteral("(select id from incidents where open = 0 and last_t < %1)").arg(ms(cutoff));
    q.exec(QStringLiteral("select count(*) from incidents where open = 0 and last_t < %1").arg(ms(cutoff)));
    const int removed = q.next() ? q.value(0).toInt() : 0;
    for (const QString &table : {QStringLiteral("incident_sessions"), QStringLiteral("incident_statements"),
                                 QStringLiteral("incident_heads"), QStringLiteral("incident_chain")})
        if (!q.exec(QStringLiteral("delete from %1 where incident_id in %2").arg(table, old))) {
            db.rollback();
            return -1;
        }
    if (!q.exec(QStringLiteral("delete from incidents where open = 0 and last_t < %1").arg(ms(cutoff)))
        || !q.exec(QStringLiteral("delete from samples where t < %1").arg(ms(cutoff)))
        || !q.exec(QStringLiteral("delete from statements where id not in (select statement_id from incident_statements)"
                                  " and id not in (select statement_id from incident_chain where statement_id is not null)"
                                  " and id not in (select head_statement_id from incidents where head_statement_id is not null)"))) {
        db.rollback();
        return -1;
    }
    return db.commit() ? removed : -1;
}
