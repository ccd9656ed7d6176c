#include "connection.h"

#include "columns.h"

#include <QDateTime>
#include <QRegularExpression>

#include <algorithm>
#include <set>

namespace standin {

namespace {

QString permissionDenied(int majorVersion)
{
    // SQL Server 2022 names the finer right that VIEW SERVER STATE now covers.
    return QStringLiteral("%1 permission was denied on object 'server', database 'master'.")
        .arg(majorVersion >= 16 ? QStringLiteral("VIEW SERVER PERFORMANCE STATE") : QStringLiteral("VIEW SERVER STATE"));
}

// A running request's command: the first word of its batch, as the server shows it.
QString commandOf(const Session &s)
{
    const QString status = s.status.trimmed();
    if (status == QLatin1String("sleeping") || status == QLatin1String("background") || !s.inputbuffer)
        return QString();
    static const QRegularExpression blank(QStringLiteral("\\s"));
    return s.inputbuffer->trimmed().section(blank, 0, 0).toUpper();
}

} // namespace

void Connection::toolRead(const ToolRead &read)
{
    switch (read.kind) {
    case ToolRead::Facts: factsRead(read); return;
    case ToolRead::Names: namesRead(read); return;
    case ToolRead::Locks: locksRead(read); return;
    }
}

void Connection::factsRead(const ToolRead &read)
{
    const Scenario &scenario = m_catalogue.scenario();
    const ServerModel &model = scenario.server;
    if (!m_viewServerState) {
        TokenWriter w;
        w.message(true, 300, 1, 14, permissionDenied(model.majorVersion));
        w.message(true, 297, 1, 16, QStringLiteral("The user does not have permission to perform this action."));
        w.done(TokenDone, DoneError, CommandNone, 0);
        finish(w);
        return;
    }
    const std::vector<Column> columns = {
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
    const SqlDateTime now = model.now.value_or(currentSqlDateTime());
    TokenWriter w;
    writeColumnMetadata(w, columns, m_catalogue.collation().bytes);
    uint64_t count = 0;
    std::vector<Session> live;
    const std::vector<const Session *> table = visibleProcesses(&live);
    const QString sessionKind = QStringLiteral("S"), databaseKind = QStringLiteral("D");
    const std::set<qint64> wanted(read.sessionIds.begin(), read.sessionIds.end());
    const std::set<qint64> withText(read.textIds.begin(), read.textIds.end());
    for (const Session *s : table) {
        if (s->ecid != 0 || !wanted.count(s->spid))
            continue;
        const SessionModel facts = model.session(s->spid) ? *model.session(s->spid) : SessionModel();
        const QString status = s->status.trimmed();
        const QString command = facts.command.isEmpty() ? commandOf(*s) : facts.command;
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
        writeDateTimeValue(w, s->openTran > 0 ? facts.transactionBegin : std::nullopt);
        writeIntValue(w, 4, facts.implicitTransaction && s->openTran > 0 ? 1 : 0);
        writeNVarCharValue(w, command.isEmpty() ? nullptr : &command, 32);
        writeIntValue(w, 4, command.isEmpty() ? std::nullopt : std::optional<int64_t>(facts.percentComplete));
        writeIntValue(w, 8, command.isEmpty() ? std::nullopt : std::optional<int64_t>(facts.msLeft));
        const bool text = withText.count(s->spid) > 0;
        writeNVarCharMaxValue(w, current.isEmpty() || !text ? nullptr : &current);
        writeNVarCharMaxValue(w, s->inputbuffer && text ? &*s->inputbuffer : nullptr);
        for (int i = 0; i < 4; ++i)
            i == 3 ? writeIntValue(w, 1, std::nullopt) : writeNVarCharValue(w, nullptr, 128);
        writeDateTimeValue(w, now);
        writeIntValue(w, 4, model.majorVersion);
        ++count;
    }
    for (const qint64 id : read.databaseIds) {
        if (!scenario.databases.contains(int(id)))
            continue;
        const QString name = scenario.databases.value(int(id));
        const DatabaseModel d = model.database(int(id)) ? *model.database(int(id)) : DatabaseModel();
        const QString collation = d.collation.isEmpty() ? m_catalogue.collation().name : d.collation;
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
    w.done(TokenDone, DoneCount, CommandSelect, count);
    finish(w);
}

void Connection::namesRead(const ToolRead &read)
{
    const Scenario &scenario = m_catalogue.scenario();
    const ServerModel &model = scenario.server;
    if (!scenario.databases.contains(read.databaseId)) {
        // quotename(db_name(id)) of an unknown id is null, and so is the procedure's name.
        errorReply(2812, 62, 16, QStringLiteral("Could not find stored procedure ''."));
        return;
    }
    const QString name = scenario.databases.value(read.databaseId);
    const DatabaseModel d = model.database(read.databaseId) ? *model.database(read.databaseId) : DatabaseModel();
    if (d.state == QLatin1String("RESTORING")) {
        errorReply(927, 2, 14, QStringLiteral("Database '%1' cannot be opened. It is in the middle of a restore.").arg(name));
        return;
    }
    if (d.state != QLatin1String("ONLINE")) {
        errorReply(942, 4, 14, QStringLiteral("Database '%1' cannot be opened because it is offline.").arg(name));
        return;
    }
    if (d.accessDenied) {
        errorReply(916, 1, 14,
                   QStringLiteral("The server principal \"%1\" is not able to access the database \"%2\" under the "
                                  "current security context.")
                       .arg(m_user, name));
        return;
    }
    if (d.catalogLocked) {
        // The catalog read waits on a schema lock until the caller's lock time-out.
        if (!delay(read.lockTimeoutMs < 0 ? 3600 * 1000 : read.lockTimeoutMs))
            return;
        errorReply(1222, 51, 16, QStringLiteral("Lock request time out period exceeded."));
        return;
    }
    if (!read.guardedPages.empty() && model.majorVersion < 15) {
        errorReply(208, 1, 16, QStringLiteral("Invalid object name 'sys.dm_db_page_info'."));
        return;
    }
    const std::vector<Column> columns = {
        {QStringLiteral("kind"), Column::NChar, 1},
        {QStringLiteral("id1"), Column::BigInt, 0},
        {QStringLiteral("id2"), Column::BigInt, 0},
        {QStringLiteral("schema_name"), Column::NVarChar, 128},
        {QStringLiteral("object_name"), Column::NVarChar, 128},
        {QStringLiteral("index_name"), Column::NVarChar, 128},
        {QStringLiteral("page_error"), Column::Int, 0},
        {QStringLiteral("database_name"), Column::NVarChar, 128},
    };
    TokenWriter w;
    writeColumnMetadata(w, columns, m_catalogue.collation().bytes);
    for (const ToolRead::Key &k : read.keys) {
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
            if (k.kind == 'O' && t.objectId == k.id1 && !table)
                table = &t;
        }
        if (k.kind == 'P') {
            if (!read.guardedPages.count({k.id1, k.id2}))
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
    }
    w.done(TokenDone, DoneCount, CommandSelect, read.keys.size());
    finish(w);
}

void Connection::locksRead(const ToolRead &read)
{
    const ServerModel &model = m_catalogue.scenario().server;
    if (!m_viewServerState) {
        TokenWriter w;
        w.message(true, 300, 1, 14, permissionDenied(model.majorVersion));
        w.message(true, 297, 1, 16, QStringLiteral("The user does not have permission to perform this action."));
        w.done(TokenDone, DoneError, CommandNone, 0);
        finish(w);
        return;
    }
    std::vector<LockRow> rows;
    std::vector<Session> live;
    for (const Session *s : visibleProcesses(&live)) {
        if (s->spid == read.spid && s->ecid == 0)
            rows.push_back({s->spid, s->dbid, QStringLiteral("DATABASE"), 0, QStringLiteral("S"), QStringLiteral("GRANT")});
    }
    const LockRow *held = nullptr;
    for (const LockRow &l : model.locks) {
        if (l.spid == read.spid) {
            rows.push_back(l);
            if (!held && l.type == QLatin1String("KEY") && l.status == QLatin1String("GRANT"))
                held = &l;
        }
    }
    if (const SessionModel *facts = model.session(int(read.spid)); facts && held) {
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
