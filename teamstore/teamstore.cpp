/*
 * Connects to the team's PostgreSQL database, brings its schema up to this program's version, and
 * writes recorder batches and runs reads through one cached prepared statement per SQL text. open
 * checks that the schema exists and reads its version, and for a writer migrates under an advisory
 * lock. send then writes a whole batch in one transaction: incidents come first, so their
 * generated ids can key the child rows, and each table is written as one bulk insert of column
 * arrays. Errors pass through fail, which keeps the last SQLSTATE so send can tell a batch refused
 * for its content from other failures. The named connection and the prepared statements live until
 * close or the destructor.
 */
#include "teamstore.h"
#include "columnarrays.h"
#include "teamsql.h"

#include <QCryptographicHash>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QUuid>

namespace {

QVariant ms(const QDateTime &t)
{
    // An invalid time is stored as a SQL null typed as qint64; a valid one as milliseconds since
    // 1970.
    return t.isValid() ? QVariant(t.toMSecsSinceEpoch()) : QVariant(QMetaType::fromType<qint64>());
}

qint64 loginMs(const QDateTime &t)
{
    // Unlike ms, an invalid time maps to 0, because login_ms is declared not null and is part of
    // primary keys; 0 means an unknown login time.
    return t.isValid() ? t.toMSecsSinceEpoch() : 0;
}

QVariant text(const QString &s)
{
    // Empty strings are stored as null.
    return s.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(s);
}

QByteArray hashOf(const QString &statement)
{
    // A 32-byte SHA-256 of the UTF-8 text; identical texts share one row in team_statements.
    return QCryptographicHash::hash(statement.toUtf8(), QCryptographicHash::Sha256);
}

QString missingSchemaText(const TeamUrl &url)
{
    return QStringLiteral("团队历史库 %1 里没有 schema morvane（用户和数据库都在）：请库的所有者运行"
                          " morvane --team-sql 写入角色 读取角色 打印的 SQL（见 docs/team-history.md），"
                          "之后第一个连上的记录器会建好表")
        .arg(url.display());
}

// SQLSTATE classes of a refusal for what a batch holds: 22 data exception, 23 integrity
// constraint violation, 54 program limit exceeded; 42601 is a statement the driver's text
// of a value broke.
bool isContentRefusal(const QString &sqlState)
{
    // Example: '23505', a unique violation, starts with 23 and counts as a refusal; '08006', a
    // connection failure, does not.
    return sqlState.startsWith(QLatin1String("22")) || sqlState.startsWith(QLatin1String("23"))
           || sqlState.startsWith(QLatin1String("54")) || sqlState == QLatin1String("42601");
}

} // namespace

// A fresh UUID per store gives each store its own named connection, so two stores in one process
// never share one.
TeamStore::TeamStore() : m_connectionName(QStringLiteral("team-") + QUuid::createUuid().toString(QUuid::WithoutBraces)) {}

TeamStore::~TeamStore()
{
    close();
}

int TeamStore::schemaVersion()
{
    // The number of steps is the version: with two steps, a fully migrated database reads 2.
    return int(teamsql::schemaSteps().size());
}

QSqlQuery TeamStore::query() const
{
    // Passing false never opens the connection; a closed or removed name yields a query on an
    // invalid database.
    return QSqlQuery(QSqlDatabase::database(m_connectionName, false));
}

bool TeamStore::isOpen() const
{
    return QSqlDatabase::contains(m_connectionName) && QSqlDatabase::database(m_connectionName, false).isOpen();
}

void TeamStore::close()
{
    // The driver goes before its prepared statements: a statement outliving it is not
    // deallocated one by one (the session's end frees them all), so a connection that
    // broke says nothing for each of them.
    if (QSqlDatabase::contains(m_connectionName)) {
        QSqlDatabase::database(m_connectionName, false).close();
        QSqlDatabase::removeDatabase(m_connectionName);
    }
    m_prepared.clear();
}

bool TeamStore::beginRead() const
{
    // Cleared at the start of every read, so m_readError describes only this read's failure.
    m_readError.clear();
    if (isOpen())
        return true;
    m_readError = QStringLiteral("团队历史库未连接");
    return false;
}

bool TeamStore::fail(const QSqlQuery &q, QString *error) const
{
    // The query's own error comes first; when it has none, the connection's last error is used.
    const QSqlError e = q.lastError().isValid() ? q.lastError()
                                                : QSqlDatabase::database(m_connectionName, false).lastError();
    // Kept so that send's rollback can classify the failure with isContentRefusal.
    m_sqlState = e.nativeErrorCode();
    *error = explainTeamError(e.databaseText().isEmpty() ? e.text() : e.databaseText());
    return false;
}

bool TeamStore::open(const TeamUrl &url, const QString &password, Access access, QString *error)
{
    // Opening again first drops any earlier connection and its prepared statements.
    close();
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL"))) {
        *error = QStringLiteral("没有 Qt 的 PostgreSQL 驱动（Debian 软件包 libqt6sql6-psql）");
        return false;
    }
    // The connection's handles go out of scope before a failed open removes it.
    const bool ok = connectTo(url, password, access, error);
    if (!ok)
        close();
    return ok;
}

bool TeamStore::connectTo(const TeamUrl &url, const QString &password, Access access, QString *error)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), m_connectionName);
    db.setHostName(url.host);
    db.setPort(url.port);
    db.setDatabaseName(url.database);
    db.setUserName(url.user);
    // With no password none is set, so libpq's own password lookup applies.
    if (!password.isEmpty())
        db.setPassword(password);
    db.setConnectOptions(url.connectOptions());
    if (!db.open()) {
        *error = explainTeamError(db.lastError().driverText() + QLatin1Char(' ') + db.lastError().databaseText());
        return false;
    }
    QSqlQuery q(db);
    if (!q.exec(QString::fromLatin1(teamsql::hasSchema)))
        return fail(q, error);
    // No row means the schema morvane is missing, which a recorder never creates itself.
    if (!q.next()) {
        *error = missingSchemaText(url);
        return false;
    }
    if (!q.exec(QString::fromLatin1(teamsql::hasVersionTable)))
        return fail(q, error);
    int version = 0;
    // A schema with no version table is version 0: the schema exists but has no tables yet.
    if (q.next()) {
        if (!q.exec(QString::fromLatin1(teamsql::readVersion)))
            return fail(q, error);
        version = q.next() ? q.value(0).toInt() : 0;
    }
    q.finish();
    // A database newer than this program is refused for readers and writers alike; for example,
    // version 3 against this program's 2.
    if (version > schemaVersion()) {
        *error = QStringLiteral("团队历史库的表是版本 %1，比本程序（版本 %2）新：请先升级本程序").arg(version).arg(schemaVersion());
        return false;
    }
    if (version < schemaVersion()) {
        // Readers never migrate: they are refused until a writer has connected once.
        if (access == Access::Read) {
            *error = version == 0 ? QStringLiteral("团队历史库里还没有表：有 schema morvane 的写入角色的记录器连上一次就会建好")
                                  : QStringLiteral("团队历史库的表是旧版本 %1：记录器连上一次就会升级").arg(version);
            return false;
        }
        return migrate(error);
    }
    return true;
}

bool TeamStore::migrate(QString *error)
{
    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    if (!db.transaction()) {
        *error = explainTeamError(db.lastError().text());
        return false;
    }
    QSqlQuery q(db);
    // Any failure after the transaction began records the query's error and rolls back, which
    // leaves the database at its old version.
    const auto rollback = [&] {
        fail(q, error);
        db.rollback();
        return false;
    };
    // Another recorder may be migrating: the lock waits for it, then the version is read again.
    if (!q.exec(QString::fromLatin1(teamsql::migrationLock)) || !q.exec(QString::fromLatin1(teamsql::versionTable))
        || !q.exec(QString::fromLatin1(teamsql::readVersion)))
        return rollback();
    // Whether a row exists decides the version write below: an update when it does, an insert when
    // it does not.
    const bool hasRow = q.next();
    const int version = hasRow ? q.value(0).toInt() : 0;
    // Example: a read version of 1 with two steps runs only entry 1; a read version of 2 runs
    // nothing and also skips the version write.
    for (int i = version; i < schemaVersion(); ++i)
        for (const QString &statement : teamsql::schemaSteps()[std::size_t(i)])
            if (!q.exec(statement))
                return rollback();
    if (version < schemaVersion()) {
        q.prepare(QString::fromLatin1(hasRow ? teamsql::setVersion : teamsql::insertVersion));
        q.addBindValue(schemaVersion());
        if (!q.exec())
            return rollback();
    }
    if (!db.commit()) {
        *error = explainTeamError(db.lastError().text());
        return false;
    }
    return true;
}

bool TeamStore::run(const QString &sql, const QVector<QVariant> &values, QString *error, QSqlQuery **out) const
{
    // One prepared statement per SQL text, made on first use and kept until close. Because the
    // slot is reused, the query handed out through `out` stays valid only until the next run of
    // the same text.
    auto &slot = m_prepared[sql];
    if (!slot) {
        slot = std::make_unique<QSqlQuery>(query());
        slot->setForwardOnly(true);
        if (!slot->prepare(sql)) {
            fail(*slot, error);
            m_readError = *error;
            // A failed prepare drops the slot, so the next call prepares again instead of reusing
            // the failed statement.
            slot.reset();
            return false;
        }
    }
    // Values are bound by position, in the order of the placeholders.
    for (int i = 0; i < values.size(); ++i)
        slot->bindValue(i, values[i]);
    if (!slot->exec()) {
        fail(*slot, error);
        m_readError = *error;
        return false;
    }
    // With `out`, the caller reads the rows and must call finish; without it, the result is freed
    // here.
    if (out)
        *out = slot.get();
    else
        slot->finish();
    return true;
}

bool TeamStore::send(const QString &recorderUuid, const QString &recorder, const OutboxBatch &batch,
                     QString *error, bool *refusedContent)
{
    if (refusedContent)
        *refusedContent = false;
    if (!isOpen()) {
        *error = QStringLiteral("团队历史库未连接");
        return false;
    }
    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    // The whole batch is one transaction: every table gets its rows, or none does.
    if (!db.transaction()) {
        *error = explainTeamError(db.lastError().text());
        return false;
    }
    // The refusal flag comes from the SQLSTATE of the last failing statement. A failing commit
    // skips this lambda, which leaves the flag false.
    const auto rollback = [&] {
        if (refusedContent)
            *refusedContent = isContentRefusal(m_sqlState);
        db.rollback();
        return false;
    };
    // Cleared so that a state left by an earlier call cannot mark this batch as refused.
    m_sqlState.clear();
    using namespace teamsql;
    ColumnArrays statements(2);
    QSet<QByteArray> hashes;
    // An empty text becomes a null hash. Each distinct text is queued once for team_statements,
    // however many rows name it.
    const auto statement = [&](const QString &body) -> QVariant {
        if (body.isEmpty())
            return QVariant(QMetaType::fromType<QByteArray>());
        const QByteArray hash = hashOf(body);
        if (!hashes.contains(hash)) {
            hashes.insert(hash);
            statements << hash << body;
        }
        return hash;
    };

    // Incidents first: their ids come back with their keys.
    QHash<QPair<QString, qint64>, qint64> ids;
    // `ids` maps (server, recorder-side incident id) to the team row id returned by the upsert.
    // The recorder uuid is the same for the whole batch, so it is left out of the key.
    const QVector<Incident> &incidents = batch.incidents;
    if (!incidents.isEmpty()) {
        ColumnArrays rows(22);
        for (const Incident &in : incidents) {
            // When there is no head, the head columns are sent as nulls.
            const IncidentSession *head = in.mainHead();
            QString headStatement;
            if (head && !head->statements.isEmpty())
                headStatement = head->statements.first();
            rows << recorderUuid << recorder << in.server << in.id << ms(in.first) << ms(in.last) << in.open << in.endUnknown
                 << (in.joinedInto ? QVariant(in.joinedInto) : QVariant(QMetaType::fromType<qint64>())) << in.samples
                 << in.peakBlocked << ms(in.peakTime) << in.peakWaitMs << in.peakWaitSumMs << in.blockedSessionSeconds
                 << (head ? QVariant(head->spid) : QVariant(QMetaType::fromType<qint64>()))
                 << text(head ? head->login : QString()) << text(head ? head->host : QString())
                 << text(head ? head->program : QString()) << statement(headStatement) << text(in.object())
                 << in.quietHours;
        }
        QSqlQuery *q = nullptr;
        if (!run(fromArrays(incidentsHead, incidentsTypes, incidentsTail), rows.values(), error, &q))
            return rollback();
        // Rows are matched by server and incident id, not by the order they come back in.
        while (q->next())
            ids.insert({q->value(1).toString(), q->value(2).toLongLong()}, q->value(0).toLongLong());
        q->finish();
    }

    // What an incident sent before had below it goes; what it has now comes in.
    ColumnArrays teamIds(1);
    // One team id per incident. All of the old child rows for these incidents are deleted before
    // the new ones are inserted, so a resent incident ends up with exactly what it holds now.
    for (const Incident &in : incidents)
        teamIds << ids.value({in.server, in.id});
    if (!teamIds.isEmpty())
        for (const QString &sql : deleteChildren())
            if (!run(sql, teamIds.values(), error))
                return rollback();
    ColumnArrays sessions(17), sessionStatements(5), heads(4), points(5), chain(18);
    for (const Incident &in : incidents) {
        const QVariant id = ids.value({in.server, in.id});
        for (const IncidentSession &s : in.sessions) {
            sessions << id << s.spid << loginMs(s.loginTime) << text(s.login) << text(s.host) << text(s.program)
                     << text(s.database) << ms(s.firstSeen) << ms(s.lastSeen) << s.longestWaitMs << text(s.waitType)
                     << text(s.waitResource) << text(s.object) << text(s.cause) << s.wasHead << s.wasBlocked
                     << s.blockedSessionSeconds;
            for (int seq = 0; seq < s.statements.size(); ++seq)
                sessionStatements << id << s.spid << loginMs(s.loginTime) << seq << statement(s.statements[seq]);
        }
        // at_ms is part of the primary key, so only the first head at each millisecond is sent; an
        // invalid time counts as the key 0.
        QSet<qint64> headTimes;
        for (const IncidentHead &h : in.heads)
            if (!headTimes.contains(loginMs(h.time))) {
                headTimes.insert(loginMs(h.time));
                heads << id << ms(h.time) << h.spid << loginMs(h.loginTime);
            }
        QSet<qint64> pointTimes;
        for (const IncidentPoint &p : in.points)
            if (!pointTimes.contains(loginMs(p.time))) {
                pointTimes.insert(loginMs(p.time));
                points << id << ms(p.time) << p.blocked << p.longestWaitMs << p.waitSumMs;
            }
        // seq records the position in the peak chain so that the chain can be read back in the
        // same order.
        for (int seq = 0; seq < in.peakChain.size(); ++seq) {
            const SampledSession &s = in.peakChain[seq];
            chain << id << seq << s.spid << loginMs(s.loginTime) << s.blocker << s.waitMs << text(s.waitType)
                  << text(s.waitResource) << text(s.login) << text(s.host) << text(s.program) << text(s.database)
                  << text(s.status) << s.openTran << statement(s.statement) << text(s.object) << text(s.cause)
                  << s.threads;
        }
    }
    ColumnArrays samples(7);
    for (const OutboxSample &s : batch.samples)
        samples << recorderUuid << recorder << s.server << ms(s.point.time) << s.point.ok << s.point.blocked << s.point.longestWaitMs;
    ColumnArrays events(14);
    for (const StoredServerEvent &e : batch.events)
        events << recorderUuid << recorder << e.server << e.identity << int(e.kind) << ms(e.time) << text(e.signature) << text(e.victims)
               << text(e.objects) << qint64(e.sessionId) << text(e.waitType) << e.durationMs << text(e.statement)
               << text(e.xml);
    // Every server the batch names, repeats included; the distinct and the "on conflict do
    // nothing" in serversInsert leave only the new names to be stored.
    ColumnArrays servers(1);
    for (const Incident &in : incidents)
        servers << in.server;
    for (const OutboxSample &s : batch.samples)
        servers << s.server;
    for (const StoredServerEvent &e : batch.events)
        servers << e.server;
    // An empty set of columns skips its statement entirely.
    const auto insert = [&](const char *head, const char *types, const char *tail, const ColumnArrays &rows) {
        return rows.isEmpty() || run(fromArrays(head, types, tail), rows.values(), error);
    };
    // The && chain stops at the first failing statement, and that statement's SQLSTATE then
    // decides refusedContent.
    const bool ok = (servers.isEmpty() || run(QString::fromLatin1(serversInsert), servers.values(), error))
                    && insert(statementsHead, statementsTypes, statementsTail, statements)
                    && insert(sessionsHead, sessionsTypes, nullptr, sessions)
                    && insert(sessionStatementsHead, sessionStatementsTypes, nullptr, sessionStatements)
                    && insert(headsHead, headsTypes, nullptr, heads) && insert(pointsHead, pointsTypes, nullptr, points)
                    && insert(chainHead, chainTypes, nullptr, chain)
                    && insert(samplesHead, samplesTypes, samplesTail, samples)
                    && insert(eventsHead, eventsTypes, eventsTail, events);
    if (!ok)
        return rollback();
    // A failed commit reports its error, but leaves refusedContent false.
    if (!db.commit()) {
        *error = explainTeamError(db.lastError().text());
        return false;
    }
    return true;
}
