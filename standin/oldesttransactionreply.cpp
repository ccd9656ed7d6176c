#include "connection.h"

#include "columns.h"

#include <tuple>

namespace standin {

namespace {

qint64 milliseconds(const SqlDateTime &t)
{
    return qint64(t.days) * 86400000 + (qint64(t.ticks) * 10 + 1) / 3;
}

} // namespace

// Every session of the process table with open_tran > 0 has one active user
// transaction, begun at its facts' "transaction_begin", else at its last batch; a session
// with none open but a "transaction_begin" runs an autocommit statement (a long SELECT:
// a read-only transaction, is_user_transaction 0), listed unless the read leaves those
// out. The reading session has none.
void Connection::oldestTransactionRead(const ToolRead &read)
{
    const Scenario &scenario = m_catalogue.scenario();
    const ServerModel &model = scenario.server;
    if (stateRightRefused())
        return;
    if (!read.datediffBigByVersion && model.majorVersion < 13 && !model.isCloud()) {
        errorReply(195, 10, 15, QStringLiteral("'datediff_big' is not a recognized built-in function name."));
        return;
    }
    std::vector<Session> live;
    const Session *oldest = nullptr;
    SqlDateTime oldestBegin;
    for (const Session *s : visibleProcesses(&live)) {
        if (s->ecid != 0 || s->spid == m_spid || (read.userSessionsOnly && !s->userProcess))
            continue;
        const SessionModel *facts = model.session(s->spid);
        const bool autocommit = s->openTran <= 0 && facts && facts->transactionBegin;
        if (s->openTran <= 0 && !(autocommit && !read.openUserTransactionsOnly))
            continue;
        const SqlDateTime begin = facts && facts->transactionBegin ? *facts->transactionBegin : s->lastBatch;
        if (!oldest || std::make_tuple(milliseconds(begin), s->spid) < std::make_tuple(milliseconds(oldestBegin), oldest->spid)) {
            oldest = s;
            oldestBegin = begin;
        }
    }
    const std::vector<Column> columns = {
        {QStringLiteral("session_id"), Column::Int, 0},
        {QStringLiteral("login_time"), Column::DateTime, 0},
        {QStringLiteral("login_name"), Column::NVarChar, 128},
        {QStringLiteral("database_name"), Column::NVarChar, 128},
        {QStringLiteral("transaction_begin_time"), Column::DateTime, 0},
        {QStringLiteral("age_ms"), Column::BigInt, 0},
    };
    TokenWriter w;
    writeColumnMetadata(w, columns, m_catalogue.collation().bytes);
    if (oldest) {
        const SqlDateTime now = model.now.value_or(currentSqlDateTime());
        const auto database = scenario.databases.constFind(oldest->dbid);
        w.row();
        writeIntValue(w, 4, oldest->spid);
        writeDateTimeValue(w, oldest->loginTime);
        writeNVarCharValue(w, &oldest->loginame, 128);
        writeNVarCharValue(w, database == scenario.databases.cend() ? nullptr : &*database, 128);
        writeDateTimeValue(w, oldestBegin);
        writeIntValue(w, 8, milliseconds(now) - milliseconds(oldestBegin));
    }
    w.done(TokenDone, DoneCount, CommandSelect, oldest ? 1 : 0);
    finish(w);
}

} // namespace standin
