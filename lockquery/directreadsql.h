#pragma once

#include <QString>
#include <QStringList>

// The reads that stand in for the lock procedure where it cannot exist: on Azure SQL
// Database a login lands in one database, which has no server-wide process table, and
// USE (40508), three-part names (40515) and master..sysprocesses are refused. Each read is
// one guarded batch over the connected database's dynamic management views.
namespace Sql::Direct {

// The procedure's nineteen columns, names, types and row order, read from
// sys.dm_exec_sessions, sys.dm_exec_requests, sys.dm_os_waiting_tasks,
// sys.dm_exec_connections and sys.dm_exec_input_buffer: heads and their victims, or every
// session when nothing blocks. One row per session (the views have no thread rows); 线程ID
// is 0 and 网卡地址 the client's network address, which is all the views give.
[[nodiscard]] QString lockInfoBatch();

// The login's right to read those views in the connected database, and @@spid: one row,
// three unnamed columns as Sql::sessionRightsQuery() (VIEW DATABASE STATE, @@spid, null).
[[nodiscard]] QString rightsQuery();

// Every session's wait, columns as Sql::waitsColumns() names them.
[[nodiscard]] QString waitsQuery();

// The recorder's read per sample, as Sql::blockingSampleQuery() (same fourteen columns,
// same sessions: blocked ones, their blockers and sleeping ones with a transaction open).
[[nodiscard]] QString blockingSampleQuery();

// The logical server's databases as its master lists them: database_id, name, state_desc.
[[nodiscard]] QString databasesQuery();

} // namespace Sql::Direct
