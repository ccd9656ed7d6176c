#pragma once

#include <QString>
#include <QStringList>

// The read of who keeps row versions alive (see Sql::guarded): the user sessions with a
// transaction in sys.dm_tran_active_snapshot_database_transactions, and the space the
// version store takes in tempdb (sys.dm_tran_version_store_space_usage, SQL Server 2016
// SP2 and later and both cloud editions; NULL before).
namespace Sql::VersionStore {

// One guarded batch. Rows of kind 'T': a session, its login time and its oldest such
// transaction's elapsed_time_seconds; one row of kind 'S': reserved_kb over all databases.
[[nodiscard]] QString readBatch();
// row_kind, session_id, login_time, elapsed_seconds, reserved_kb.
[[nodiscard]] const QStringList &columns();

} // namespace Sql::VersionStore
