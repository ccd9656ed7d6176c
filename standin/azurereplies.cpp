#include "connection.h"

#include "columns.h"
#include "lockinfo.h"

#include <QRegularExpression>

#include <algorithm>

namespace standin {

namespace {

// The body of a batch in the tool's guard (lock time-out, low deadlock priority, read
// uncommitted, then the defaults again); empty when the batch is not one.
QString guardedBody(const QString &batch)
{
    static const QRegularExpression envelope(
        QStringLiteral(R"(^SET LOCK_TIMEOUT (-?\d+); SET DEADLOCK_PRIORITY LOW; SET TRANSACTION ISOLATION LEVEL READ UNCOMMITTED;\n(.*)\nSET TRANSACTION ISOLATION LEVEL READ COMMITTED; SET DEADLOCK_PRIORITY NORMAL; SET LOCK_TIMEOUT -1;$)"),
        QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch m = envelope.match(batch);
    return m.hasMatch() ? m.captured(2) : QString();
}

QString unbracketed(QString name)
{
    if (name.startsWith(QLatin1Char('[')) && name.endsWith(QLatin1Char(']')))
        name = name.mid(1, name.size() - 2);
    return name;
}

} // namespace

bool Catalogue::addDatabaseEventSession(int database, const QString &name)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    const QString key = QStringLiteral("%1/%2").arg(database).arg(name.toLower());
    if (m_databaseEventSessions.contains(key))
        return false;
    m_databaseEventSessions.insert(key);
    return true;
}

bool Catalogue::dropDatabaseEventSession(int database, const QString &name)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_databaseEventSessions.remove(QStringLiteral("%1/%2").arg(database).arg(name.toLower()));
}

bool Catalogue::hasDatabaseEventSession(int database, const QString &name) const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_databaseEventSessions.contains(QStringLiteral("%1/%2").arg(database).arg(name.toLower()));
}

int Connection::currentDatabaseId() const
{
    const Scenario &scenario = m_catalogue.scenario();
    for (auto it = scenario.databases.cbegin(); it != scenario.databases.cend(); ++it)
        if (m_catalogue.sameName(*it, m_database))
            return it.key();
    return 1;
}

bool Connection::azureRefusal(const QString &text)
{
    if (!m_catalogue.scenario().server.isAzureSqlDatabase())
        return false;
    // A login lands in one database and stays there: USE may name that database alone.
    static const QRegularExpression use(QStringLiteral(R"(^\s*use\s+(\[[^\]]+\]|[^\s;]+)\s*;?\s*$)"),
                                        QRegularExpression::CaseInsensitiveOption);
    if (const QRegularExpressionMatch m = use.match(text);
        m.hasMatch() && !m_catalogue.sameName(unbracketed(m.captured(1)), m_database)) {
        errorReply(40508, 1, 16, QStringLiteral("USE statement is not supported to switch between databases. "
                                                "Use a new connection to connect to a different database."));
        return true;
    }
    // database.schema.object and database..object name another database only by the
    // connected database's own name.
    static const QRegularExpression threePart(
        QStringLiteral(R"((\[[^\]]+\]|\b[^\W\d][\w$#@]*)\.(\[[^\]]*\]|[^\W\d][\w$#@]*)?\.(\[[^\]]+\]|[^\W\d][\w$#@]*))"),
        QRegularExpression::UseUnicodePropertiesOption);
    for (auto it = threePart.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        if (!m_catalogue.sameName(unbracketed(m.captured(1)), m_database)) {
            errorReply(40515, 1, 16, QStringLiteral("Reference to database and/or server name in '%1' is not "
                                                    "supported in this version of SQL Server.")
                                         .arg(m.captured(0)));
            return true;
        }
    }
    // The process table of SQL Server is not an object of Azure SQL Database; creating a
    // procedure that names it is deferred to its first run.
    static const QRegularExpression create(QStringLiteral(R"(^\s*create\s+proc)"), QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression processTable(QStringLiteral(R"(([\w.\[\]]*sysprocesses\b\]?))"),
                                                 QRegularExpression::CaseInsensitiveOption);
    if (const QRegularExpressionMatch m = processTable.match(text); m.hasMatch() && !create.match(text).hasMatch()) {
        errorReply(208, 1, 16, QStringLiteral("Invalid object name '%1'.").arg(m.captured(1)));
        return true;
    }
    return false;
}

bool Connection::cloudRead(const QString &text)
{
    if (eventSessionStatement(text))
        return true;
    const QString body = guardedBody(text);
    if (body.isEmpty())
        return false;
    if (body.startsWith(QLatin1String("select object_name, cast(event_data as nvarchar(max)) as event_data, "))
        && body.contains(QLatin1String("from sys.fn_xe_telemetry_blob_target_read_file('dl', null, null, null)"))) {
        deadlockTelemetry();
        return true;
    }
    static const QRegularExpression ring(QStringLiteral(
        R"(^select cast\(t\.target_data as nvarchar\(max\)\) as ring_buffer from sys\.dm_xe_database_sessions s join sys\.dm_xe_database_session_targets t on t\.event_session_address = s\.address where s\.name = N'([^']+)' and t\.target_name = N'ring_buffer'$)"));
    if (const QRegularExpressionMatch m = ring.match(body); m.hasMatch()) {
        databaseRingBuffer(m.captured(1));
        return true;
    }
    const ServerModel &model = m_catalogue.scenario().server;
    if (body == QLatin1String("select cast(serverproperty('EngineEdition') as int) as engine_edition")) {
        TokenWriter w;
        writeColumnMetadata(w, {{QStringLiteral("engine_edition"), Column::Int, 0}}, m_catalogue.collation().bytes);
        w.row();
        writeIntValue(w, 4, model.engineEdition);
        w.done(TokenDone, DoneCount, CommandSelect, 1);
        finish(w);
        return true;
    }
    if (body.startsWith(QLatin1String("select has_perms_by_name(db_name(), 'DATABASE', 'VIEW DATABASE STATE'), @@spid, null"))) {
        TokenWriter w;
        writeColumnMetadata(w, {{QString(), Column::Int, 0}, {QString(), Column::SmallInt, 0}, {QString(), Column::Int, 0}},
                            m_catalogue.collation().bytes);
        w.row();
        writeIntValue(w, 4, m_viewDatabaseState ? 1 : 0);
        writeIntValue(w, 2, m_spid);
        writeIntValue(w, 4, std::nullopt);
        w.done(TokenDone, DoneCount, CommandSelect, 1);
        finish(w);
        return true;
    }
    if (body.startsWith(QLatin1String("select database_id, name, state_desc from sys.databases"))) {
        databasesList();
        return true;
    }
    if (body.startsWith(QLatin1String("with p as (select s.session_id as spid, cast(coalesce(nullif(r.blocking_session_id, 0), "))
        && body.contains(QLatin1String("from t outer apply sys.dm_exec_input_buffer(t.spid, null) ib"))) {
        directLockInfo();
        return true;
    }
    if (body.startsWith(QLatin1String("select s.session_id as spid, cast(0 as smallint) as ecid, cast(isnull(r.blocking_session_id, 0) as smallint) as blocked, "))) {
        blockingSample();
        return true;
    }
    if (body.startsWith(QLatin1String("select s.session_id as spid, cast(0 as smallint) as ecid, s.login_time, "))) {
        directWaits();
        return true;
    }
    return false;
}

namespace {

// A system_health deadlock event as a database-scoped session records it.
QString asDatabaseEvent(const QString &data)
{
    QString out = data;
    return out.replace(QLatin1String("name=\"xml_deadlock_report\""), QLatin1String("name=\"database_xml_deadlock_report\""));
}

} // namespace

bool Connection::eventSessionStatement(const QString &text)
{
    static const QRegularExpression create(
        QStringLiteral(R"(^\s*create\s+event\s+session\s+\[([^\]]+)\]\s+on\s+database\b.*\balter\s+event\s+session\s+\[\1\]\s+on\s+database\s+state\s*=\s*start\s*;?\s*$)"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression drop(
        QStringLiteral(R"(^\s*drop\s+event\s+session\s+\[([^\]]+)\]\s+on\s+database\s*;?\s*$)"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch c = create.match(text);
    const QRegularExpressionMatch d = c.hasMatch() ? QRegularExpressionMatch() : drop.match(text);
    if (!c.hasMatch() && !d.hasMatch())
        return false;
    // ON DATABASE exists only on Azure SQL Database.
    if (!m_catalogue.scenario().server.isAzureSqlDatabase()) {
        errorReply(102, 1, 15, QStringLiteral("Incorrect syntax near 'DATABASE'."));
        return true;
    }
    const int database = currentDatabaseId();
    if (c.hasMatch()) {
        if (!m_catalogue.addDatabaseEventSession(database, c.captured(1))) {
            errorReply(25631, 1, 16, QStringLiteral("The event session, \"%1\", already exists.  Choose a unique name "
                                                    "for the event session.").arg(c.captured(1)));
            return true;
        }
    } else if (!m_catalogue.dropDatabaseEventSession(database, d.captured(1))) {
        errorReply(15151, 1, 16, QStringLiteral("Cannot drop the event session '%1', because it does not exist or "
                                                "you do not have permission.").arg(d.captured(1)));
        return true;
    }
    TokenWriter w;
    w.done(TokenDone, DoneFinal, CommandNone, 0);
    finish(w);
    return true;
}

void Connection::deadlockTelemetry()
{
    // Rows in the logical server's master only; elsewhere none, and no error.
    const SystemHealth &health = m_catalogue.scenario().systemHealth;
    const bool inMaster = currentDatabaseId() == 1;
    TokenWriter w;
    writeColumnMetadata(w,
                        {{QStringLiteral("object_name"), Column::NVarChar, 256},
                         {QStringLiteral("event_data"), Column::NVarCharMax, 0},
                         {QStringLiteral("timestamp_utc"), Column::NVarChar, 33}},
                        m_catalogue.collation().bytes);
    uint64_t count = 0;
    if (inMaster && m_catalogue.scenario().server.isAzureSqlDatabase()) {
        const QString name = QStringLiteral("database_xml_deadlock_report");
        for (const SystemHealth::Position &p : health.events()) {
            if (p.event->name != QLatin1String("xml_deadlock_report"))
                continue;
            const QString data = asDatabaseEvent(p.event->data);
            QString time = p.event->timestamp;
            time.remove(QLatin1Char('Z'));
            w.row();
            writeNVarCharValue(w, &name, 256);
            writeNVarCharMaxValue(w, &data);
            writeNVarCharValue(w, &time, 33);
            ++count;
        }
    }
    w.done(TokenDone, DoneCount, CommandSelect, count);
    finish(w);
}

void Connection::databaseRingBuffer(const QString &session)
{
    TokenWriter w;
    writeColumnMetadata(w, {{QStringLiteral("ring_buffer"), Column::NVarCharMax, 0}}, m_catalogue.collation().bytes);
    const bool exists = m_catalogue.scenario().server.isAzureSqlDatabase()
                        && m_catalogue.hasDatabaseEventSession(currentDatabaseId(), session);
    if (exists) {
        // The session records from its creation on; the scenario's deadlocks stand for those.
        QString events;
        int count = 0;
        for (const SystemHealth::Position &p : m_catalogue.scenario().systemHealth.events()) {
            if (p.event->name != QLatin1String("xml_deadlock_report"))
                continue;
            events += asDatabaseEvent(p.event->data);
            ++count;
        }
        const QString xml = QStringLiteral("<RingBufferTarget truncated=\"0\" processingTime=\"0\" totalEventsProcessed=\"%1\" "
                                           "eventCount=\"%1\" droppedCount=\"0\" memoryUsed=\"0\">%2</RingBufferTarget>")
                                .arg(count)
                                .arg(events);
        w.row();
        writeNVarCharMaxValue(w, &xml);
    }
    w.done(TokenDone, DoneCount, CommandSelect, exists ? 1 : 0);
    finish(w);
}

void Connection::databaseStateRefused()
{
    TokenWriter w;
    w.message(true, 300, 1, 14, QStringLiteral("VIEW DATABASE STATE permission denied in database '%1'.").arg(m_database));
    w.message(true, 297, 1, 16, QStringLiteral("The user does not have permission to perform this action."));
    w.done(TokenDone, DoneError, CommandNone, 0);
    finish(w);
}

void Connection::directLockInfo()
{
    // sys.dm_os_waiting_tasks answers only with the right; the sessions' views would
    // show the caller's own session alone.
    if (!m_viewDatabaseState) {
        databaseStateRefused();
        return;
    }
    std::vector<Session> live;
    std::vector<Session> sessions;
    for (const Session *s : visibleProcesses(&live)) {
        if (s->ecid != 0)
            continue;
        sessions.push_back(*s);
        sessions.back().kpid = 0; // the views give no thread id
    }
    std::vector<const Session *> table;
    for (const Session &s : sessions)
        table.push_back(&s);
    const std::vector<LockInfoRow> rows = computeLockInfo(table, true);
    const Procedure procedure;
    const LockInfoWriter writer(rows, procedure, m_catalogue.scenario());
    TokenWriter w;
    writer.writeColumns(w);
    for (const LockInfoRow &row : rows) {
        writer.writeRow(w, row);
        if (!flushSome(w))
            return;
    }
    w.done(TokenDone, DoneCount, CommandSelect, rows.size());
    finish(w);
}

void Connection::directWaits()
{
    std::vector<Session> live;
    const std::vector<Column> columns = {
        {QStringLiteral("spid"), Column::SmallInt, 0},          {QStringLiteral("ecid"), Column::SmallInt, 0},
        {QStringLiteral("login_time"), Column::DateTime, 0},    {QStringLiteral("waittime"), Column::BigInt, 0},
        {QStringLiteral("lastwaittype"), Column::NChar, 32},    {QStringLiteral("waitresource"), Column::NChar, 256},
        {QStringLiteral("last_batch"), Column::DateTime, 0},
    };
    TokenWriter w;
    writeColumnMetadata(w, columns, m_catalogue.collation().bytes);
    uint64_t count = 0;
    for (const Session *s : visibleProcesses(&live)) {
        if (s->ecid != 0)
            continue;
        w.row();
        writeIntValue(w, 2, s->spid);
        writeIntValue(w, 2, 0);
        writeDateTimeValue(w, s->loginTime);
        writeIntValue(w, 8, s->waittime);
        writeNCharValue(w, &s->lastwaittype, 32);
        writeNCharValue(w, &s->waitresource, 256);
        writeDateTimeValue(w, s->lastBatch);
        ++count;
    }
    w.done(TokenDone, DoneCount, CommandSelect, count);
    finish(w);
}

void Connection::databasesList()
{
    const Scenario &scenario = m_catalogue.scenario();
    const bool azure = scenario.server.isAzureSqlDatabase();
    const int current = currentDatabaseId();
    struct Row
    {
        int id;
        QString name;
        QString state;
    };
    std::vector<Row> rows;
    for (auto it = scenario.databases.cbegin(); it != scenario.databases.cend(); ++it) {
        const int id = it.key();
        // A logical server's master lists master and the user databases; a user database
        // lists master and itself.
        if (azure && ((id >= 2 && id <= 4) || (current != 1 && id != 1 && id != current)))
            continue;
        if (!azure && !databaseVisible(id))
            continue;
        const DatabaseModel *d = scenario.server.database(id);
        rows.push_back({id, *it, d ? d->state : QStringLiteral("ONLINE")});
    }
    std::sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) { return a.name < b.name; });
    TokenWriter w;
    writeColumnMetadata(w,
                        {{QStringLiteral("database_id"), Column::Int, 0},
                         {QStringLiteral("name"), Column::NVarChar, 128},
                         {QStringLiteral("state_desc"), Column::NVarChar, 60}},
                        m_catalogue.collation().bytes);
    for (const Row &r : rows) {
        w.row();
        writeIntValue(w, 4, r.id);
        writeNVarCharValue(w, &r.name, 128);
        writeNVarCharValue(w, &r.state, 60);
    }
    w.done(TokenDone, DoneCount, CommandSelect, rows.size());
    finish(w);
}

} // namespace standin
