#pragma once

#include <QString>
#include <QStringList>

// The read of the server's oldest open transaction (see Sql::guarded): the transactions of
// sys.dm_tran_active_transactions with their sessions (sys.dm_tran_session_transactions),
// system transactions and those of system sessions and of the reading session left out.
namespace Sql::OldestTransaction {

// One guarded batch, none or one row, columns as columns() names them: the session, its
// login time and login, the database the transaction first wrote to (else the session's),
// the transaction's begin time (the server's clock) and its age in milliseconds, computed
// on the server against its own clock (DATEDIFF_BIG from SQL Server 2016, before that in
// whole days and the milliseconds left over, so neither overflows).
[[nodiscard]] QString readBatch();
// session_id, login_time, login_name, database_name, transaction_begin_time, age_ms.
[[nodiscard]] const QStringList &columns();

} // namespace Sql::OldestTransaction
