#include "connection.h"

#include "columns.h"

#include <map>

namespace standin {

namespace {

qint64 seconds(const SqlDateTime &t)
{
    return qint64(t.days) * 86400 + qint64(t.ticks) / 300;
}

} // namespace

// A transaction is in sys.dm_tran_active_snapshot_database_transactions when its database
// has READ_COMMITTED_SNAPSHOT or ALLOW_SNAPSHOT_ISOLATION on (it reads or makes row
// versions there) or it runs under snapshot isolation: here every session with an open
// transaction (or a running statement's, "transaction_begin") that meets either. The
// space is the sum of the databases' "version_store_kb"; the view exists from 2016 SP2.
void Connection::versionStoreRead(const ToolRead &read)
{
    const Scenario &scenario = m_catalogue.scenario();
    const ServerModel &model = scenario.server;
    if (stateRightRefused())
        return;
    for (const QString view : {QStringLiteral("dm_tran_active_snapshot_database_transactions"),
                               QStringLiteral("dm_tran_version_store_space_usage")}) {
        if (model.deniedViews.contains(view)) {
            errorReply(229, 5, 14, ServerModel::selectDenied(view));
            return;
        }
    }
    const bool hasSpaceView =
        model.isCloud() || model.majorVersion > 13 || (model.majorVersion == 13 && model.build >= 5026);
    if (!read.spaceByVersion && !hasSpaceView) {
        errorReply(208, 1, 16, QStringLiteral("Invalid object name 'sys.dm_tran_version_store_space_usage'."));
        return;
    }
    const SqlDateTime now = model.now.value_or(currentSqlDateTime());
    const std::vector<Column> columns = {
        {QStringLiteral("row_kind"), Column::NVarChar, 1},      {QStringLiteral("session_id"), Column::SmallInt, 0},
        {QStringLiteral("login_time"), Column::DateTime, 0},    {QStringLiteral("elapsed_seconds"), Column::BigInt, 0},
        {QStringLiteral("reserved_kb"), Column::BigInt, 0},
    };
    TokenWriter w;
    writeColumnMetadata(w, columns, m_catalogue.collation().bytes);
    int rows = 0;
    std::vector<Session> live;
    for (const Session *s : visibleProcesses(&live)) {
        if (s->ecid != 0 || s->spid == m_spid || !s->userProcess)
            continue;
        const SessionModel *facts = model.session(s->spid);
        const bool inTransaction = s->openTran > 0 || (facts && facts->transactionBegin);
        const DatabaseModel *database = model.database(s->dbid);
        const bool versioned = (database && (database->readCommittedSnapshot || database->allowSnapshotIsolation))
                               || (facts && facts->isolation == 5);
        if (!inTransaction || !versioned)
            continue;
        const SqlDateTime begin = facts && facts->transactionBegin ? *facts->transactionBegin : s->lastBatch;
        const QString kind = QStringLiteral("T");
        w.row();
        writeNVarCharValue(w, &kind, 1);
        writeIntValue(w, 2, s->spid);
        writeDateTimeValue(w, s->loginTime);
        writeIntValue(w, 8, std::max<qint64>(0, seconds(now) - seconds(begin)));
        writeIntValue(w, 8, std::nullopt);
        ++rows;
    }
    std::optional<int64_t> reserved;
    if (hasSpaceView) {
        reserved = 0;
        for (const auto &[id, database] : model.databases)
            *reserved += database.versionStoreKb;
    }
    const QString kind = QStringLiteral("S");
    w.row();
    writeNVarCharValue(w, &kind, 1);
    writeIntValue(w, 2, std::nullopt);
    writeDateTimeValue(w, std::nullopt);
    writeIntValue(w, 8, std::nullopt);
    writeIntValue(w, 8, reserved);
    w.done(TokenDone, DoneCount, CommandSelect, rows + 1);
    finish(w);
}

// Each object's counts come from sys.dm_db_index_operational_stats, which needs VIEW
// SERVER STATE here (the login's one right the stand-in models); a refusal is caught by
// the batch and comes back in the object's row. An object not in the catalog has no
// indexes to count and no row in sys.tables.
void Connection::escalationRead(const ToolRead &read)
{
    const ServerModel &model = m_catalogue.scenario().server;
    const std::vector<Column> columns = {
        {QStringLiteral("database_id"), Column::Int, 0},          {QStringLiteral("object_id"), Column::Int, 0},
        {QStringLiteral("attempts"), Column::BigInt, 0},          {QStringLiteral("promotions"), Column::BigInt, 0},
        {QStringLiteral("lock_escalation"), Column::NVarChar, 60}, {QStringLiteral("error_number"), Column::Int, 0},
        {QStringLiteral("error_message"), Column::NVarChar, 2048},
    };
    TokenWriter w;
    writeColumnMetadata(w, columns, m_catalogue.collation().bytes);
    const QString refused = QStringLiteral("%1 permission was denied on object 'server', database 'master'.")
                                .arg(model.majorVersion >= 16 ? QStringLiteral("VIEW SERVER PERFORMANCE STATE")
                                                              : QStringLiteral("VIEW SERVER STATE"));
    for (const auto &[databaseId, objectId] : read.objects) {
        w.row();
        writeIntValue(w, 4, databaseId);
        writeIntValue(w, 4, objectId);
        const bool denied = model.deniedViews.contains(QStringLiteral("dm_db_index_operational_stats"));
        if (!m_viewServerState || denied) {
            const QString text = denied ? ServerModel::selectDenied(QStringLiteral("dm_db_index_operational_stats")) : refused;
            writeIntValue(w, 8, std::nullopt);
            writeIntValue(w, 8, std::nullopt);
            writeNVarCharValue(w, nullptr, 60);
            writeIntValue(w, 4, denied ? 229 : 300);
            writeNVarCharValue(w, &text, 2048);
            continue;
        }
        const TableModel *table = nullptr;
        if (const DatabaseModel *database = model.database(databaseId))
            for (const TableModel &t : database->tables)
                if (t.objectId == objectId)
                    table = &t;
        writeIntValue(w, 8, table ? table->lockPromotionAttempts : 0);
        writeIntValue(w, 8, table ? table->lockPromotions : 0);
        writeNVarCharValue(w, table ? &table->lockEscalation : nullptr, 60);
        writeIntValue(w, 4, std::nullopt);
        writeNVarCharValue(w, nullptr, 2048);
    }
    w.done(TokenDone, DoneCount, CommandSelect, int(read.objects.size()));
    finish(w);
}

// The local rows of sys.dm_hadr_database_replica_states for the databases asked about
// that are secondaries here ("availability_group"); the view needs VIEW SERVER STATE.
void Connection::redoLagRead(const ToolRead &read)
{
    const ServerModel &model = m_catalogue.scenario().server;
    if (!m_viewServerState || model.deniedViews.contains(QStringLiteral("dm_hadr_database_replica_states"))) {
        if (m_viewServerState)
            errorReply(229, 5, 14, ServerModel::selectDenied(QStringLiteral("dm_hadr_database_replica_states")));
        else
            serverStateRefused();
        return;
    }
    const std::vector<Column> columns = {
        {QStringLiteral("database_id"), Column::Int, 0},
        {QStringLiteral("redo_queue_kb"), Column::BigInt, 0},
        {QStringLiteral("lag_seconds"), Column::Int, 0},
    };
    TokenWriter w;
    writeColumnMetadata(w, columns, m_catalogue.collation().bytes);
    int rows = 0;
    for (const qint64 id : read.databaseIdsAsked) {
        const DatabaseModel *database = model.database(int(id));
        if (!database || !database->replica)
            continue;
        w.row();
        writeIntValue(w, 4, id);
        writeIntValue(w, 8, database->replica->redoQueueKb);
        writeIntValue(w, 4, database->replica->lagSeconds);
        ++rows;
    }
    w.done(TokenDone, DoneCount, CommandSelect, rows);
    finish(w);
}

} // namespace standin
