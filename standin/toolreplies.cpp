#include "connection.h"

#include "columns.h"

#include <QDateTime>
#include <QRegularExpression>

#include <algorithm>
#include <set>

namespace standin {

namespace {

// Feeds the first of the two refusal messages; for example, major version 15 gives "VIEW SERVER
// STATE permission was denied…", while 16 and later name the finer right.
QString permissionDenied(int majorVersion)
{
    // SQL Server 2022 names the finer right that VIEW SERVER STATE now covers.
    return QStringLiteral("%1 permission was denied on object 'server', database 'master'.")
        .arg(majorVersion >= 16 ? QStringLiteral("VIEW SERVER PERFORMANCE STATE") : QStringLiteral("VIEW SERVER STATE"));
}

// A running request's command: the first word of its batch, as the server shows it.
QString commandOf(const Session &s)
{
    // Sleeping and background sessions, and sessions with no input buffer, have no running
    // request; the empty result is what callers test to leave command-dependent columns null.
    const QString status = s.status.trimmed();
    if (status == QLatin1String("sleeping") || status == QLatin1String("background") || !s.inputbuffer)
        return QString();
    static const QRegularExpression blank(QStringLiteral("\\s"));
    // Takes the first whitespace-separated word after trimming, so a buffer of "  select * from t"
    // gives "SELECT".
    return s.inputbuffer->trimmed().section(blank, 0, 0).toUpper();
}

} // namespace

void Connection::toolRead(const ToolRead &read)
{
    // Nothing is sent when the delay reports false.
    if (!delay(m_catalogue.scenario().faults.delay("read")))
        return;
    // Every Kind has a case, so each recognised read gets exactly one reply method.
    switch (read.kind) {
    case ToolRead::Facts: factsRead(read); return;
    case ToolRead::Names: namesRead(read); return;
    case ToolRead::Locks: locksRead(read); return;
    case ToolRead::SystemHealth: systemHealthRead(read); return;
    case ToolRead::OldestTransaction: oldestTransactionRead(read); return;
    case ToolRead::Plans: plansRead(read); return;
    case ToolRead::VersionStore: versionStoreRead(read); return;
    case ToolRead::Escalation: escalationRead(read); return;
    case ToolRead::RedoLag: redoLagRead(read); return;
    }
}

void Connection::serverStateRefused()
{
    // Two error messages, 300 then 297, followed by a done token flagged as an error with a row
    // count of 0.
    TokenWriter w;
    w.message(true, 300, 1, 14, permissionDenied(m_catalogue.scenario().server.majorVersion));
    w.message(true, 297, 1, 16, QStringLiteral("The user does not have permission to perform this action."));
    w.done(TokenDone, DoneError, CommandNone, 0);
    finish(w);
}

bool Connection::stateRightRefused()
{
    // Azure SQL Database is checked against the database-state right, every other server against
    // the server-state right; the return value is true only when a refusal has been sent, so the
    // caller stops.
    const bool azure = m_catalogue.scenario().server.isAzureSqlDatabase();
    if (azure ? m_viewDatabaseState : m_viewServerState)
        return false;
    if (azure)
        databaseStateRefused();
    else
        serverStateRefused();
    return true;
}

void Connection::factsRead(const ToolRead &read)
{
    const Scenario &scenario = m_catalogue.scenario();
    const ServerModel &model = scenario.server;
    // This read tests the server-state flag directly, whatever the server kind.
    if (!m_viewServerState) {
        serverStateRefused();
        return;
    }
    // The order here is the row layout the loops below write. Indexes 16 to 19 are name,
    // state_desc, collation_name and is_read_committed_snapshot_on, which is exactly the range
    // erased when databases get a result of their own.
    std::vector<Column> columns = {
        {QStringLiteral("row_kind"), Column::NVarChar, 1},
        {QStringLiteral("id"), Column::Int, 0},
        {QStringLiteral("login_time"), Column::DateTime, 0},
        {QStringLiteral("status"), Column::NVarChar, 30},
        {QStringLiteral("open_transaction_count"), Column::Int, 0},
        {QStringLiteral("transaction_isolation_level"), Column::SmallInt, 0},
        {QStringLiteral("last_request_end_time"), Column::DateTime, 0},
        {QStringLiteral("is_user_process"), Column::Bit, 0},
        {QStringLiteral("database_id"), Column::SmallInt, 0},
        {QStringLiteral("transaction_begin"), Column::DateTime, 0},
        {QStringLiteral("implicit_transactions"), Column::Int, 0},
        {QStringLiteral("command"), Column::NVarChar, 32},
        {QStringLiteral("percent_complete"), Column::Int, 0},
        {QStringLiteral("estimated_completion_time"), Column::BigInt, 0},
        {QStringLiteral("current_statement"), Column::NVarCharMax, 0},
        {QStringLiteral("statement_full"), Column::NVarCharMax, 0},
        {QStringLiteral("name"), Column::NVarChar, 128},
        {QStringLiteral("state_desc"), Column::NVarChar, 60},
        {QStringLiteral("collation_name"), Column::NVarChar, 128},
        {QStringLiteral("is_read_committed_snapshot_on"), Column::Bit, 0},
        {QStringLiteral("server_now"), Column::DateTime, 0},
        {QStringLiteral("major_version"), Column::Int, 0},
    };
    // The scenario's fixed clock wins when it has one, so every row of the reply carries the same
    // server_now.
    const SqlDateTime now = model.now.value_or(currentSqlDateTime());
    // Whether the text's guard lets it read the input buffer. An edition-aware guard on a cloud
    // server always passes; FromMajor13 needs major 13 or later; From2014Sp2 needs major above 12,
    // or 12 with build 5000 or more (12 with build 4100 fails). NoInputBuffer always fails.
    const bool inputBuffer = read.inputBufferGuard != ToolRead::NoInputBuffer && read.guardKnowsEdition && model.isCloud()
                             ? true
                             : read.inputBufferGuard == ToolRead::FromMajor13 ? model.majorVersion >= 13
                             : read.inputBufferGuard == ToolRead::From2014Sp2
                                 ? model.majorVersion > 12 || (model.majorVersion == 12 && model.build >= 5000)
                                                                               : false;
    if (read.databasesApart)
        columns.erase(columns.begin() + 16, columns.begin() + 20);
    TokenWriter w;
    writeColumnMetadata(w, columns, m_catalogue.collation().bytes);
    uint64_t count = 0;
    std::vector<Session> live;
    // visibleProcesses is given live to fill, and the pointers it returns may point into it, so
    // live stays in scope for the whole loop.
    const std::vector<const Session *> table = visibleProcesses(&live);
    const QString sessionKind = QStringLiteral("S"), databaseKind = QStringLiteral("D");
    // Sets make the id lists membership tests only: duplicates collapse and sessions come out in
    // process-table order, not request order.
    const std::set<qint64> wanted(read.sessionIds.begin(), read.sessionIds.end());
    const std::set<qint64> withText(read.textIds.begin(), read.textIds.end());
    for (const Session *s : table) {
        // Only a session's ecid 0 row is reported, so a parallel request's worker rows never add
        // duplicates.
        if (s->ecid != 0 || !wanted.count(s->spid))
            continue;
        // A session the model does not describe gets default facts.
        const SessionModel facts = model.session(s->spid) ? *model.session(s->spid) : SessionModel();
        const QString status = s->status.trimmed();
        // A modelled command overrides the one derived from the input buffer.
        const QString command = facts.command.isEmpty() ? commandOf(*s) : facts.command;
        // The input buffer stands in for the current statement only while a request is running (a
        // command exists).
        const QString current = facts.currentStatement.isEmpty() && !command.isEmpty() && s->inputbuffer
                                    ? *s->inputbuffer
                                    : facts.currentStatement;
        w.row();
        writeNVarCharValue(w, &sessionKind, 1);
        writeIntValue(w, 4, s->spid);
        writeDateTimeValue(w, s->loginTime);
        writeNVarCharValue(w, &status, 30);
        writeIntValue(w, 4, s->openTran);
        writeIntValue(w, 2, facts.isolation);
        writeDateTimeValue(w, facts.lastRequestEnd.value_or(s->lastBatch));
        writeIntValue(w, 1, s->userProcess ? 1 : 0);
        writeIntValue(w, 2, s->dbid);
        // transaction_begin and the implicit-transaction flag are only reported while the session
        // has an open transaction.
        writeDateTimeValue(w, s->openTran > 0 ? facts.transactionBegin : std::nullopt);
        writeIntValue(w, 4, facts.implicitTransaction && s->openTran > 0 ? 1 : 0);
        writeNVarCharValue(w, command.isEmpty() ? nullptr : &command, 32);
        // Progress columns stay null for a session with no running request.
        writeIntValue(w, 4, command.isEmpty() ? std::nullopt : std::optional<int64_t>(facts.percentComplete));
        writeIntValue(w, 8, command.isEmpty() ? std::nullopt : std::optional<int64_t>(facts.msLeft));
        const bool text = withText.count(s->spid) > 0;
        const bool currentAsked = read.currentForAll
                                  || std::find(read.currentIds.begin(), read.currentIds.end(), s->spid) != read.currentIds.end();
        writeNVarCharMaxValue(w, current.isEmpty() || !currentAsked ? nullptr : &current);
        // The connection's last batch: none when the join found no row (a MARS connection
        // has only rows of net_transport "Session").
        const bool connectionRow = !(facts.mars && read.connectionByTransport);
        // statement_full, in order: not asked gives null. If the input buffer can be read, the
        // session's buffer is used. With no connection row, null. Otherwise the model's most
        // recent SQL, then the buffer, then null. A MARS session joined by transport with no
        // readable buffer therefore gets null.
        const QString *full = !text                                ? nullptr
                              : inputBuffer && s->inputbuffer      ? &*s->inputbuffer
                              : !connectionRow                     ? nullptr
                              : !facts.mostRecentSql.isEmpty()     ? &facts.mostRecentSql
                              : s->inputbuffer                     ? &*s->inputbuffer
                                                                   : nullptr;
        writeNVarCharMaxValue(w, full);
        // Index 3 of these four is the bit column is_read_committed_snapshot_on; the others are
        // the three database name columns.
        if (!read.databasesApart)
            for (int i = 0; i < 4; ++i)
                i == 3 ? writeIntValue(w, 1, std::nullopt) : writeNVarCharValue(w, nullptr, 128);
        writeDateTimeValue(w, now);
        writeIntValue(w, 4, model.majorVersion);
        ++count;
    }
    // The session result ends with DoneMore and its own count; databaseRows appends the second
    // result and finishes the reply.
    if (read.databasesApart) {
        w.done(TokenDone, DoneCount | DoneMore, CommandSelect, count);
        databaseRows(w, read, now);
        return;
    }
    // A blocked catalogue waits the caller's lock time-out (a negative value waits 3,600,000 ms),
    // then answers only error 1222. w is left unfinished here, so the session rows written above
    // are not part of this reply.
    if (model.databasesLocked) {
        if (!delay(read.lockTimeoutMs < 0 ? 3600 * 1000 : read.lockTimeoutMs))
            return;
        errorReply(1222, 51, 16, QStringLiteral("Lock request time out period exceeded."));
        return;
    }
    // Database rows follow request order: unknown or invisible ids are skipped, and a repeated id
    // gives a repeated row.
    for (const qint64 id : read.databaseIds) {
        if (!scenario.databases.contains(int(id)) || !databaseVisible(int(id)))
            continue;
        const QString name = scenario.databases.value(int(id));
        const DatabaseModel d = model.database(int(id)) ? *model.database(int(id)) : DatabaseModel();
        // A database without its own collation reports the catalogue's.
        const QString collation = d.collation.isEmpty() ? m_catalogue.collation().name : d.collation;
        // Database rows leave every session column null and fill only the database columns and the
        // two trailing ones.
        w.row();
        writeNVarCharValue(w, &databaseKind, 1);
        writeIntValue(w, 4, id);
        writeDateTimeValue(w, std::nullopt);
        writeNVarCharValue(w, nullptr, 30);
        writeIntValue(w, 4, std::nullopt);
        writeIntValue(w, 2, std::nullopt);
        writeDateTimeValue(w, std::nullopt);
        writeIntValue(w, 1, std::nullopt);
        writeIntValue(w, 2, std::nullopt);
        writeDateTimeValue(w, std::nullopt);
        writeIntValue(w, 4, std::nullopt);
        writeNVarCharValue(w, nullptr, 32);
        writeIntValue(w, 4, std::nullopt);
        writeIntValue(w, 8, std::nullopt);
        writeNVarCharMaxValue(w, nullptr);
        writeNVarCharMaxValue(w, nullptr);
        writeNVarCharValue(w, &name, 128);
        writeNVarCharValue(w, &d.state, 60);
        writeNVarCharValue(w, &collation, 128);
        writeIntValue(w, 1, d.readCommittedSnapshot ? 1 : 0);
        writeDateTimeValue(w, now);
        writeIntValue(w, 4, model.majorVersion);
        ++count;
    }
    // The count covers session and database rows together.
    w.done(TokenDone, DoneCount, CommandSelect, count);
    finish(w);
}

bool Connection::databaseVisible(int id) const
{
    // Without VIEW ANY DATABASE: master, tempdb and the database the session is in.
    if (m_viewAnyDatabase || id == 1 || id == 2)
        return true;
    const QString name = m_catalogue.scenario().databases.value(id);
    // Any other database is visible only when its name matches the session's current database
    // under the catalogue's name comparison.
    return m_catalogue.sameName(name, m_database);
}

void Connection::databaseRows(TokenWriter &w, const ToolRead &read, const SqlDateTime &now)
{
    const Scenario &scenario = m_catalogue.scenario();
    const ServerModel &model = scenario.server;
    if (model.databasesLocked) {
        // The catalogue waits until the lock time-out; the CATCH block answers instead.
        if (!m_channel.sendFullPackets(&w.buffer()) && m_channel.attentionSeen()) {
            acknowledgeAttention(true);
            return;
        }
        if (!delay(read.lockTimeoutMs < 0 ? 3600 * 1000 : read.lockTimeoutMs))
            return;
        // The CATCH block's result: one "E" row carrying error 1222 and its text in place of the
        // database rows.
        const std::vector<Column> columns = {{QStringLiteral("row_kind"), Column::NVarChar, 1},
                                             {QStringLiteral("id"), Column::Int, 0},
                                             {QStringLiteral("name"), Column::NVarChar, 2048}};
        const QString kind = QStringLiteral("E"), text = QStringLiteral("Lock request time out period exceeded.");
        writeColumnMetadata(w, columns, m_catalogue.collation().bytes);
        w.row();
        writeNVarCharValue(w, &kind, 1);
        writeIntValue(w, 4, 1222);
        writeNVarCharValue(w, &text, 2048);
        w.done(TokenDone, DoneCount, CommandSelect, 1);
        finish(w);
        return;
    }
    const std::vector<Column> columns = {
        {QStringLiteral("row_kind"), Column::NVarChar, 1},
        {QStringLiteral("id"), Column::Int, 0},
        {QStringLiteral("name"), Column::NVarChar, 128},
        {QStringLiteral("state_desc"), Column::NVarChar, 60},
        {QStringLiteral("collation_name"), Column::NVarChar, 128},
        {QStringLiteral("is_read_committed_snapshot_on"), Column::Bit, 0},
        {QStringLiteral("server_now"), Column::DateTime, 0},
        {QStringLiteral("major_version"), Column::Int, 0},
    };
    writeColumnMetadata(w, columns, m_catalogue.collation().bytes);
    const QString kind = QStringLiteral("D");
    uint64_t count = 0;
    // Same filtering and order as the combined form: unknown or invisible ids skipped, duplicates
    // repeated.
    for (const qint64 id : read.databaseIds) {
        if (!scenario.databases.contains(int(id)) || !databaseVisible(int(id)))
            continue;
        const QString name = scenario.databases.value(int(id));
        const DatabaseModel d = model.database(int(id)) ? *model.database(int(id)) : DatabaseModel();
        const QString collation = d.collation.isEmpty() ? m_catalogue.collation().name : d.collation;
        w.row();
        writeNVarCharValue(w, &kind, 1);
        writeIntValue(w, 4, id);
        writeNVarCharValue(w, &name, 128);
        writeNVarCharValue(w, &d.state, 60);
        writeNVarCharValue(w, &collation, 128);
        writeIntValue(w, 1, d.readCommittedSnapshot ? 1 : 0);
        writeDateTimeValue(w, now);
        writeIntValue(w, 4, model.majorVersion);
        ++count;
    }
    w.done(TokenDone, DoneCount, CommandSelect, count);
    finish(w);
}

void Connection::namesRead(const ToolRead &read)
{
    TokenWriter w;
    for (std::size_t i = 0; i < read.lookups.size(); ++i) {
        // Each lookup writes its own result; only the last one omits DoneMore. A false return
        // means the reply was cancelled or the wait ended early, so the reply is never finished.
        if (!namesLookup(w, read.lookups[i], read.lockTimeoutMs, i + 1 == read.lookups.size()))
            return;
    }
    finish(w);
}

bool Connection::namesLookup(TokenWriter &w, const ToolRead::Lookup &lookup, int lockTimeoutMs, bool last)
{
    const Scenario &scenario = m_catalogue.scenario();
    const ServerModel &model = scenario.server;
    const uint16_t more = last ? 0 : DoneMore;
    // What the CATCH block (or the test of a null procedure name) selects instead.
    const auto failed = [&](int number, const QString &text) {
        const std::vector<Column> columns = {{QStringLiteral("kind"), Column::NVarChar, 1},
                                             {QStringLiteral("id1"), Column::BigInt, 0},
                                             {QStringLiteral("id2"), Column::BigInt, 0},
                                             {QStringLiteral("object_name"), Column::NVarChar, 2048}};
        const QString kind = QStringLiteral("E");
        writeColumnMetadata(w, columns, m_catalogue.collation().bytes);
        w.row();
        writeNVarCharValue(w, &kind, 1);
        writeIntValue(w, 8, lookup.databaseId);
        writeIntValue(w, 8, number);
        writeNVarCharValue(w, text.isNull() ? nullptr : &text, 2048);
        w.done(TokenDone, DoneCount | more, CommandSelect, 1);
        return true;
    };
    // An unknown database id yields error 911 with a null text.
    if (!scenario.databases.contains(lookup.databaseId))
        return failed(911, QString());
    const QString name = scenario.databases.value(lookup.databaseId);
    const DatabaseModel d = model.database(lookup.databaseId) ? *model.database(lookup.databaseId) : DatabaseModel();
    // RESTORING gives 927. Any other state except ONLINE, for example SUSPECT, gives 942's
    // "offline" text.
    if (d.state == QLatin1String("RESTORING"))
        return failed(927, QStringLiteral("Database '%1' cannot be opened. It is in the middle of a restore.").arg(name));
    if (d.state != QLatin1String("ONLINE"))
        return failed(942, QStringLiteral("Database '%1' cannot be opened because it is offline.").arg(name));
    if (d.accessDenied)
        return failed(916, QStringLiteral("The server principal \"%1\" is not able to access the database \"%2\" under "
                                          "the current security context.")
                               .arg(m_user, name));
    // Mirrors the blocked catalogue in databaseRows: flush what is written, wait the lock
    // time-out, then answer 1222 as this lookup's result.
    if (d.catalogLocked) {
        // The catalog read waits on a schema lock until the caller's lock time-out.
        if (!m_channel.sendFullPackets(&w.buffer()) && m_channel.attentionSeen()) {
            acknowledgeAttention(true);
            return false;
        }
        if (!delay(lockTimeoutMs < 0 ? 3600 * 1000 : lockTimeoutMs))
            return false;
        return failed(1222, QStringLiteral("Lock request time out period exceeded."));
    }
    // Page keys need sys.dm_db_page_info. An on-premises server below major 15 (say 14) fails the
    // whole lookup with 208, while cloud servers and 15 or later go on.
    if (!lookup.guardedPages.empty() && model.majorVersion < 15 && !model.isCloud())
        return failed(208, QStringLiteral("Invalid object name 'sys.dm_db_page_info'."));
    const std::vector<Column> columns = {
        {QStringLiteral("kind"), Column::NChar, 1},
        {QStringLiteral("id1"), Column::BigInt, 0},
        {QStringLiteral("id2"), Column::BigInt, 0},
        {QStringLiteral("schema_name"), Column::NVarChar, 128},
        {QStringLiteral("object_name"), Column::NVarChar, 128},
        {QStringLiteral("index_name"), Column::NVarChar, 128},
        {QStringLiteral("page_error"), Column::Int, 0},
        {QStringLiteral("database_name"), Column::NVarChar, 128},
        {QStringLiteral("database_id"), Column::SmallInt, 0},
    };
    writeColumnMetadata(w, columns, m_catalogue.collation().bytes);
    // Matching: H keys by hobt id, O keys by object and index id, P keys by file and first page.
    // The loops do not stop at a match, so the last matching index wins.
    for (const ToolRead::Key &k : lookup.keys) {
        const TableModel *table = nullptr;
        const IndexModel *index = nullptr;
        std::optional<int64_t> pageError;
        for (const TableModel &t : d.tables) {
            for (const IndexModel &i : t.indexes) {
                const bool match = (k.kind == 'H' && i.hobtId == k.id1)
                                   || (k.kind == 'O' && t.objectId == k.id1 && i.indexId == k.id2)
                                   || (k.kind == 'P' && i.file == k.id1 && i.firstPage == k.id2);
                if (match) {
                    table = &t;
                    index = &i;
                }
            }
            // An O key whose object exists but whose index id matches nothing still reports the
            // table's schema and name, with a null index name.
            if (k.kind == 'O' && t.objectId == k.id1 && !table)
                table = &t;
        }
        // A page key is named only if the batch guarded that page; a page listed as freed reports
        // null names with page_error 50000.
        if (k.kind == 'P') {
            if (!lookup.guardedPages.count({k.id1, k.id2}))
                table = nullptr, index = nullptr;
            else if (d.freedPages.contains(QStringLiteral("%1:%2").arg(k.id1).arg(k.id2)))
                table = nullptr, index = nullptr, pageError = 50000; // no documented number; the tool does not rely on it
        }
        const QString kind(QLatin1Char(k.kind));
        w.row();
        writeNCharValue(w, &kind, 1);
        writeIntValue(w, 8, k.id1);
        writeIntValue(w, 8, k.id2);
        writeNVarCharValue(w, table ? &table->schema : nullptr, 128);
        writeNVarCharValue(w, table ? &table->name : nullptr, 128);
        writeNVarCharValue(w, index && !index->name.isEmpty() ? &index->name : nullptr, 128);
        writeIntValue(w, 4, pageError);
        writeNVarCharValue(w, &name, 128);
        writeIntValue(w, 2, lookup.databaseId);
    }
    // Every key gets a row, matched or not, so the count is always the number of keys.
    w.done(TokenDone, DoneCount | more, CommandSelect, lookup.keys.size());
    return true;
}

void Connection::locksRead(const ToolRead &read)
{
    const ServerModel &model = m_catalogue.scenario().server;
    if (!m_viewServerState) {
        serverStateRefused();
        return;
    }
    std::vector<LockRow> rows;
    std::vector<Session> live;
    // The session's own shared DATABASE lock comes first, and only when its ecid 0 row is visible.
    for (const Session *s : visibleProcesses(&live)) {
        if (s->spid == read.spid && s->ecid == 0)
            rows.push_back({s->spid, s->dbid, QStringLiteral("DATABASE"), 0, QStringLiteral("S"), QStringLiteral("GRANT")});
    }
    const LockRow *held = nullptr;
    for (const LockRow &l : model.locks) {
        if (l.spid == read.spid) {
            rows.push_back(l);
            // The first granted KEY lock of the session is the one repeated below.
            if (!held && l.type == QLatin1String("KEY") && l.status == QLatin1String("GRANT"))
                held = &l;
        }
    }
    if (const SessionModel *facts = model.session(int(read.spid)); facts && held) {
        // extraLocks copies of that KEY lock are appended. A session with no granted KEY lock gets
        // none.
        for (int i = 0; i < facts->extraLocks; ++i)
            rows.push_back(*held);
    }
    const std::vector<Column> columns = {
        {QStringLiteral("resource_database_id"), Column::Int, 0},
        {QStringLiteral("resource_type"), Column::NVarChar, 60},
        {QStringLiteral("resource_associated_entity_id"), Column::BigInt, 0},
        {QStringLiteral("request_mode"), Column::NVarChar, 60},
        {QStringLiteral("request_status"), Column::NVarChar, 60},
    };
    TokenWriter w;
    writeColumnMetadata(w, columns, m_catalogue.collation().bytes);
    // The row list is capped at top; a zero or negative top sends no rows. For example, top 3 with
    // one database lock, two modelled locks and five extras sends the database lock and the two
    // modelled locks.
    const std::size_t count = std::min<std::size_t>(rows.size(), std::size_t(std::max(read.top, 0)));
    for (std::size_t i = 0; i < count; ++i) {
        const LockRow &l = rows[i];
        w.row();
        writeIntValue(w, 4, l.databaseId);
        writeNVarCharValue(w, &l.type, 60);
        writeIntValue(w, 8, l.entity);
        writeNVarCharValue(w, &l.mode, 60);
        writeNVarCharValue(w, &l.status, 60);
    }
    w.done(TokenDone, DoneCount, CommandSelect, count);
    finish(w);
}

} // namespace standin
