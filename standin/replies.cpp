/*
 * Turns each parsed command into a complete TDS reply: column metadata, rows and DONE tokens are
 * built in a TokenWriter, then handed to finish(), or errorReply() is used for a single error.
 * Permission flags on the connection (m_seesProcedure, m_viewServerState, m_viewDatabaseState) and
 * the catalogue's scenario decide both what rows a login sees and which failures are acted out.
 * The lock-info procedure runs through exec(), then runStandard(), which reads input buffers,
 * optionally kills blocking heads, then streams rows and breaks off early when a scenario row
 * fault is set. Long replies call flushSome() between rows and stop when it fails.
 */
#include "connection.h"

#include "columns.h"
#include "lockinfo.h"
#include "sysprocesses.h"

#include <QJsonArray>
#include <QRegularExpression>

#include <algorithm>
#include <map>

namespace standin {

void Connection::existence(const Command &command)
{
    // sysobjects is read committed whatever the session sets: a schema lock on master's
    // catalogue holds it until the session's lock time-out.
    if (const DatabaseModel *master = m_catalogue.scenario().server.database(1); master && master->catalogLocked) {
        // A negative lock time-out means wait without limit, acted out as an hour's delay. If
        // delay() returns false, nothing more is sent for this command.
        if (!delay(command.lockTimeoutMs < 0 ? 3600 * 1000 : command.lockTimeoutMs))
            return;
        errorReply(1222, 51, 16, QStringLiteral("Lock request time out period exceeded."));
        return;
    }
    // Name comparisons follow the catalogue collation, so under a case-sensitive collation
    // "SysObjects" is an invalid object name.
    const bool cs = m_catalogue.collation().caseSensitive;
    const auto is = [&](const QString &spelt, const char *name) {
        return spelt.compare(QLatin1String(name), cs ? Qt::CaseSensitive : Qt::CaseInsensitive) == 0;
    };
    TokenWriter w;
    bool failed = false;
    if (!is(command.table, "sysobjects")) {
        w.message(true, 208, 1, 16, QStringLiteral("Invalid object name '%1'.").arg(command.table));
        failed = true;
    } else {
        // The selected column and both WHERE columns are all checked, so a query naming two bad
        // columns gets two 207 messages before its single error DONE.
        for (const QString &column : {command.selectColumn, command.whereColumns[0], command.whereColumns[1]}) {
            if (!is(column, "name") && !is(column, "type")) {
                w.message(true, 207, 1, 16, QStringLiteral("Invalid column name '%1'.").arg(column));
                failed = true;
            }
        }
    }
    if (failed) {
        w.done(TokenDone, DoneError, CommandSelect, 0);
        finish(w);
        return;
    }
    bool nameMatches = false;
    // typeMatches starts true so that a query with no type condition is not restricted by type;
    // any type condition must equal 'P' to keep it true.
    bool typeMatches = true;
    for (int i = 0; i < 2; ++i) {
        if (is(command.whereColumns[i], "type")) {
            typeMatches = typeMatches && m_catalogue.sameName(command.whereValues[i], QStringLiteral("P"));
        } else {
            // Metadata visibility: a procedure the login holds no permission on is no row.
            nameMatches = m_catalogue.procedure(command.whereValues[i]).has_value()
                       && (m_seesProcedure || !m_catalogue.sameName(command.whereValues[i],
                                                                     QLatin1String(lockInfoProcedure)));
        }
    }
    const bool found = nameMatches && typeMatches;
    // The procedure name is whichever WHERE value belongs to the "name" column; the select column
    // decides whether that name or the type is returned.
    const QString procedureName = is(command.whereColumns[0], "name") ? command.whereValues[0] : command.whereValues[1];
    Column column{command.selectColumn, Column::NVarChar, 128};
    // A type column is two characters wide, which is why the found value below is "P " with a
    // trailing space.
    if (is(command.selectColumn, "type"))
        column.length = 2;
    writeColumnMetadata(w, {column}, m_catalogue.collation().bytes);
    if (found) {
        const QString value = is(command.selectColumn, "type") ? QStringLiteral("P ") : procedureName;
        w.row();
        writeNVarCharValue(w, &value, column.length);
    }
    // The DONE row count is 1 only when a row was written, and 0 otherwise.
    w.done(TokenDone, DoneCount, CommandSelect, found ? 1 : 0);
    finish(w);
}

void Connection::create(const Command &command)
{
    const Scenario &scenario = m_catalogue.scenario();
    if (!scenario.mayCreateProcedures) {
        errorReply(262, 1, 14, QStringLiteral("CREATE PROCEDURE permission denied in database '%1'.").arg(m_database));
        return;
    }
    Procedure procedure;
    const bool lockInfo = m_catalogue.sameName(command.name, QLatin1String(lockInfoProcedure));
    // When the scenario has the procedure appear meanwhile, an empty one is created first, so the
    // create below finds the name taken and answers with error 2714.
    if (lockInfo && scenario.procedureCreatedMeanwhile)
        m_catalogue.createProcedure(command.name, Procedure{});
    if (m_catalogue.sameName(command.name, QLatin1String(lockInfoProcedure))) {
        // These checks inspect the submitted procedure text: plainFlag looks for the flag literal
        // without an N prefix, and textColumn looks for EventInfo declared as text or varchar. The
        // results are stored on the procedure for later output.
        static const QRegularExpression plainFlag(QStringLiteral("(?<![Nn])'死锁的进程'"));
        static const QRegularExpression textColumn(QStringLiteral(R"(EventInfo\s+(?:text|varchar)\b)"),
                                                   QRegularExpression::CaseInsensitiveOption);
        procedure.kind = Procedure::Standard;
        procedure.plainFlagLiterals = plainFlag.match(command.text).hasMatch();
        procedure.statementInCodePage = textColumn.match(command.text).hasMatch();
    } else {
        procedure.kind = Procedure::Empty;
    }
    if (!m_catalogue.createProcedure(command.name, procedure)) {
        errorReply(2714, 3, 16, QStringLiteral("There is already an object named '%1' in the database.").arg(command.name));
        return;
    }
    TokenWriter w;
    w.done(TokenDone, DoneFinal, CommandNone, 0);
    finish(w);
}

void Connection::exec(const Command &command)
{
    const std::optional<Procedure> procedure = m_catalogue.procedure(command.name);
    if (!procedure) {
        errorReply(2812, 62, 16, QStringLiteral("Could not find stored procedure '%1'.").arg(command.name));
        return;
    }
    // The procedure may exist yet be denied: a login without m_seesProcedure gets error 229 for
    // the lock-info procedure, as in existence(), where it reads as no row.
    if (!m_seesProcedure && m_catalogue.sameName(command.name, QLatin1String(lockInfoProcedure))) {
        errorReply(229, 5, 14, QStringLiteral("The EXECUTE permission was denied on the object '%1', database 'master', schema 'dbo'.")
                                   .arg(command.name));
        return;
    }
    // The execReturnsNoResultSet fault overrides every kind, so even a foreign procedure then
    // returns only the procedure end.
    const bool noResultSet = m_catalogue.scenario().faults.execReturnsNoResultSet;
    if (procedure->kind == Procedure::Foreign && !noResultSet) {
        runForeign(*procedure);
        return;
    }
    // Only the standard procedure's parameters are modelled; other procedures take any.
    static const std::vector<Command::Argument> none;
    const std::vector<Command::Argument> &arguments =
        procedure->kind == Procedure::Standard ? command.arguments : none;
    static const QString parameters[] = {QStringLiteral("@kill_lock_spid"), QStringLiteral("@show_spid_if_nolock")};
    // Defaults for the two parameters are kill off (0) and show on (1). An argument only sets its
    // slot to 1 when it parses as a non-zero integer; any other non-default value gives 0, so
    // "EXEC p 5, 'x'" yields kill 1 and show 0.
    int values[] = {0, 1};
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const Command::Argument &a = arguments[i];
        int index = -1;
        if (a.name.isEmpty()) {
            // Positional arguments map to slots by position, so a third positional one fails with
            // 8144. Named arguments are matched against the two parameter names under the
            // catalogue collation.
            if (i >= 2) {
                errorReply(8144, 2, 16, QStringLiteral("Procedure or function %1 has too many arguments specified.").arg(command.name));
                return;
            }
            index = int(i);
        } else {
            for (int p = 0; p < 2; ++p) {
                if (m_catalogue.sameName(a.name, parameters[p]))
                    index = p;
            }
            if (index < 0) {
                errorReply(8145, 2, 16, QStringLiteral("%1 is not a parameter for procedure %2.").arg(a.name, command.name));
                return;
            }
        }
        // The keyword default, in any case, leaves the slot at its preset value.
        if (a.value.compare(QLatin1String("default"), Qt::CaseInsensitive) == 0)
            continue;
        bool ok = false;
        const qint64 v = a.value.toLongLong(&ok);
        values[index] = ok && v != 0 ? 1 : 0;
    }
    if (noResultSet || procedure->kind != Procedure::Standard) {
        TokenWriter w;
        w.endProcedure();
        finish(w);
        return;
    }
    runStandard(*procedure, values[0] == 1, values[1] == 1);
}

void Connection::runStandard(const Procedure &procedure, bool kill, bool show)
{
    std::vector<Session> live;
    // visibleProcesses fills live with any sessions it has to build; table points into it, so live
    // must outlive table and rows.
    const std::vector<const Session *> table = visibleProcesses(&live);
    const std::vector<LockInfoRow> rows = computeLockInfo(table, show);
    const Scenario &scenario = m_catalogue.scenario();

    TokenWriter w;
    if (rows.empty()) {
        w.endProcedure();
        finish(w);
        return;
    }

    // The input buffers are read in id order, each by a DBCC command run through exec():
    // its completion notice, or for a session gone by then an error that names no
    // procedure and ends only that statement.
    std::vector<const LockInfoRow *> byId(rows.size());
    // Row ids are taken to run from 1 to rows.size(), each appearing once, so byId lists the rows
    // in id order whatever order computeLockInfo returned.
    for (const LockInfoRow &row : rows)
        byId[std::size_t(row.id - 1)] = &row;
    // The completion notice is built once and copied for each row. With dbccNoInfoMessages set, it
    // is empty and nothing is copied.
    TokenWriter notice;
    if (!scenario.dbccNoInfoMessages)
        notice.message(false, 2528, 1, 10,
                       QStringLiteral("DBCC execution completed. If DBCC printed error messages, contact your system administrator."));
    for (const LockInfoRow *row : byId) {
        if (row->session->goneBeforeInputbuffer) {
            w.message(true, 7955, 1, 16, QStringLiteral("Invalid SPID %1 specified.").arg(row->session->spid));
            w.done(TokenDoneInProc, DoneMore | DoneError, CommandNone, 0);
        } else {
            w.bytes(notice.buffer().data(), notice.size());
        }
        // Only rows flagged Head are killed, and only when kill was asked for. The kill happens
        // while input buffers are still being read, before the result set is written.
        if (kill && row->flag == LockInfoRow::Head) {
            m_catalogue.kill(row->session->spid);
            log(QStringLiteral("kill"), QStringLiteral("kill %1").arg(row->session->spid));
        }
        if (!flushSome(w))
            return;
    }

    const LockInfoWriter writer(rows, procedure, scenario);
    writer.writeColumns(w);
    const int disconnectAfter = scenario.faults.disconnectAfterRows;
    const RowFault &rowFault = scenario.faults.rows;
    int sent = 0;
    for (const LockInfoRow &row : rows) {
        // The row fault fires before writing row afterRows + 1. With 3 rows and afterRows 1, one
        // row is written and the break comes at the start of the second pass.
        if (rowFault.kind != RowFault::None && sent == rowFault.afterRows) {
            breakReply(w, rowFault, sent);
            return;
        }
        // disconnectAfter below zero disables the cut; 0 closes before any row is sent, after the
        // column metadata.
        if (disconnectAfter >= 0 && sent >= disconnectAfter) {
            sendAndClose(w);
            return;
        }
        writer.writeRow(w, row);
        ++sent;
        if (!flushSome(w))
            return;
    }
    // A fault whose afterRows is not below the row count still fires here, after all rows and
    // before the closing DONE tokens.
    if (rowFault.kind != RowFault::None && sent <= rowFault.afterRows) {
        breakReply(w, rowFault, sent);
        return;
    }
    w.endResultSet(uint64_t(rows.size()));
    w.endProcedure();
    finish(w);
}

void Connection::runForeign(const Procedure &procedure)
{
    TokenWriter w;
    const int disconnectAfter = m_catalogue.scenario().faults.disconnectAfterRows;
    // A foreign procedure with no columns returns no result set, only the procedure's end.
    if (!procedure.columns.empty()) {
        writeColumnMetadata(w, procedure.columns, m_catalogue.collation().bytes);
        int sent = 0;
        for (const QJsonValue &rowValue : procedure.rows) {
            // The same disconnectAfterRows fault applies to foreign rows, counted the same way as
            // in runStandard.
            if (disconnectAfter >= 0 && sent >= disconnectAfter) {
                sendAndClose(w);
                return;
            }
            const QJsonArray row = rowValue.toArray();
            w.row();
            for (std::size_t i = 0; i < procedure.columns.size(); ++i)
                writeJsonValue(w, procedure.columns[i], row.at(qsizetype(i)));
            ++sent;
        }
        w.endResultSet(uint64_t(procedure.rows.size()));
    }
    w.endProcedure();
    finish(w);
}

void Connection::selectValue(const Command &command)
{
    TokenWriter w;
    // Unless a case below changes it, the value is returned as nvarchar(4000) text taken from the
    // command as given.
    Column column{QString(), Column::NVarChar, 4000};
    QString text;
    qint64 number = 0;
    if (command.valueKind == QLatin1String("int")) {
        column.type = Column::Int;
        number = command.value.toLongLong();
    } else if (command.valueKind == QLatin1String("spid")) {
        column.type = Column::SmallInt;
        number = m_spid;
    } else if (command.valueKind == QLatin1String("version")) {
        // The lookup uses map::at, so the scenario's major version must be one of these keys or
        // the call throws.
        static const std::map<int, const char *> releases = {
            {11, "2012 (SP4) - 11.0.7001.0"}, {12, "2014 (SP3) - 12.0.6024.0"}, {13, "2016 (SP2) - 13.0.5026.0"},
            {14, "2017 (RTM) - 14.0.1000.169"}, {15, "2019 (RTM) - 15.0.2000.5"}, {16, "2022 (RTM) - 16.0.1000.6"},
            {17, "2025 (RTM) - 17.0.1000.7"}};
        text = QStringLiteral("Microsoft SQL Server %1 (X64) (Morvane stand-in)")
                   .arg(QLatin1String(releases.at(m_catalogue.scenario().server.majorVersion)));
    } else if (command.valueKind == QLatin1String("db_name")) {
        // A database name is returned as nvarchar(128).
        column.length = 128;
        text = m_database;
    } else {
        text = command.value;
    }
    writeColumnMetadata(w, {column}, m_catalogue.collation().bytes);
    w.row();
    if (column.type == Column::NVarChar)
        writeNVarCharValue(w, &text, column.length);
    else
        writeIntValue(w, column.type == Column::Int ? 4 : 2, number);
    w.done(TokenDone, DoneCount, CommandSelect, 1);
    finish(w);
}

void Connection::permission(const Command &command)
{
    // The server-level rights that a login without VIEW SERVER STATE lacks as well; any
    // other name is one the stand-in does not model and answers as an invalid one, NULL.
    static const QString modelled[] = {QStringLiteral("VIEW SERVER STATE"), QStringLiteral("ALTER ANY CONNECTION")};
    // Both modelled rights follow m_viewServerState and give 1 or 0. The performance-state right
    // returns m_viewServerPerformanceState as stored, and any other name yields an empty optional.
    const auto granted = [&](const QString &permission) -> std::optional<int64_t> {
        for (const QString &name : modelled) {
            if (permission.compare(name, Qt::CaseInsensitive) == 0)
                return m_viewServerState ? 1 : 0;
        }
        if (permission.compare(QLatin1String("VIEW SERVER PERFORMANCE STATE"), Qt::CaseInsensitive) == 0)
            return m_viewServerPerformanceState;
        return std::nullopt;
    };
    std::vector<Column> columns;
    // An empty item stands for the session id column, typed smallint; each other item is an int
    // permission column. The column values are written in the same order below.
    for (const QString &item : command.columns)
        columns.push_back({QString(), item.isEmpty() ? Column::SmallInt : Column::Int, 0});
    TokenWriter w;
    writeColumnMetadata(w, columns, m_catalogue.collation().bytes);
    w.row();
    for (const QString &item : command.columns) {
        if (item.isEmpty())
            writeIntValue(w, 2, m_spid);
        else
            writeIntValue(w, 4, granted(item));
    }
    w.done(TokenDone, DoneCount, CommandSelect, 1);
    finish(w);
}

void Connection::processes(const Command &command)
{
    // sysprocesses resolves only when the query names master or the session is in master;
    // otherwise error 208.
    if (!command.inMaster && !m_catalogue.sameName(m_database, QStringLiteral("master"))) {
        errorReply(208, 1, 16, QStringLiteral("Invalid object name 'sysprocesses'."));
        return;
    }
    TokenWriter w;
    std::vector<int> indexes;
    for (const QString &name : command.columns) {
        const std::optional<int> index = ProcessColumns::find(name, m_catalogue.collation().caseSensitive);
        if (index)
            indexes.push_back(*index);
        else
            w.message(true, 207, 1, 16, QStringLiteral("Invalid column name '%1'.").arg(name));
    }
    // Any unknown column makes the counts differ; the 207 messages already written are then closed
    // with an error DONE and no rows.
    if (indexes.size() != std::size_t(command.columns.size())) {
        w.done(TokenDone, DoneError, CommandNone, 0);
        finish(w);
        return;
    }
    std::vector<Session> live;
    const std::vector<const Session *> table = visibleProcesses(&live);
    // If any spid or blocked value exceeds the smallint range (32767), wide is set for the process
    // columns.
    const bool wide = std::any_of(table.begin(), table.end(), [](const Session *s) {
        return s->spid > 32767 || s->blocked > 32767;
    });
    const ProcessColumns processColumns(wide);
    std::vector<Column> columns;
    for (std::size_t i = 0; i < indexes.size(); ++i)
        columns.push_back(processColumns.column(indexes[i], command.columns.at(qsizetype(i))));
    writeColumnMetadata(w, columns, m_catalogue.collation().bytes);
    for (const Session *s : table) {
        w.row();
        for (const int index : indexes)
            processColumns.writeValue(w, *s, index);
        if (!flushSome(w))
            return;
    }
    w.done(TokenDone, DoneCount, CommandSelect, table.size());
    finish(w);
}

std::vector<const Session *> Connection::visibleProcesses(std::vector<Session> *storage) const
{
    const ServerModel &model = m_catalogue.scenario().server;
    // Outside Azure SQL Database, VIEW SERVER STATE decides between every session and only the
    // caller's own rows.
    if (!model.isAzureSqlDatabase())
        return m_viewServerState ? m_catalogue.processTable(storage) : m_catalogue.ownRows(m_spid, storage);
    // Azure SQL Database: the connected database's sessions, all of them only with VIEW
    // DATABASE STATE.
    std::vector<const Session *> table =
        m_viewDatabaseState ? m_catalogue.processTable(storage) : m_catalogue.ownRows(m_spid, storage);
    const int database = currentDatabaseId();
    // The caller's own session is kept even when it sits in another database.
    table.erase(std::remove_if(table.begin(), table.end(),
                               [&](const Session *s) { return s->dbid != database && s->spid != m_spid; }),
                table.end());
    return table;
}

void Connection::use(const Command &command)
{
    for (const QString &name : m_catalogue.scenario().databases) {
        if (m_catalogue.sameName(name, command.name)) {
            TokenWriter w;
            // The change token carries the new name, then the old one; m_database is updated only
            // after the token is written because the old name is still needed there.
            w.envChange(EnvDatabase, name, m_database);
            w.message(false, 5701, 1, 0, QStringLiteral("Changed database context to '%1'.").arg(name));
            w.done(TokenDone, DoneFinal, CommandNone, 0);
            m_database = name;
            finish(w);
            return;
        }
    }
    // The database list is matched with the catalogue's name comparison; no match gives error 911
    // naming the database as typed.
    errorReply(911, 1, 16,
               QStringLiteral("Database '%1' does not exist. Make sure that the name is entered correctly.").arg(command.name));
}

} // namespace standin
