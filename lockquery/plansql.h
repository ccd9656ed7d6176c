#pragma once

#include <QString>
#include <QStringList>

// The read of one session's execution plans (see Sql::guarded). Which function the batch
// may call is decided on the server by its engine edition and version, inside the batch:
//   live   sys.dm_exec_query_statistics_xml(session): the running request's plan with its
//          rows so far; sent on Azure SQL Database and managed instances, SQL Server 2022,
//          2019 from CU12 (15.0.4153) and 2017 from CU26 (14.0.3391), the builds that
//          carry the fix for the access violation Microsoft documents for monitoring
//          reads of it. It exists from 2016 SP1, but older builds get the cached plan.
//   cached sys.dm_exec_text_query_plan of the running request's current statement.
//   recent a session without a request (an open transaction left idle): the plans of
//          its last statements, from most_recent_sql_handle through sys.dm_exec_query_stats.
//   last_actual sys.dm_exec_query_plan_stats (2019 and the cloud editions): the last
//          actual plan, where the database has LAST_QUERY_PLAN_STATS on.
// A failure of the live or last-actual read comes back as a row with its error (6335 for
// a plan nested too deep for the xml type) and the others still run.
namespace Sql::Plans {

[[nodiscard]] QString readBatch(qint64 sessionId);
// A plan over 16 M characters (32 MB of UTF-16) stays on the server: its query_plan is null
// and plan_bytes says its size.
// source, statement_start, query_plan, plan_bytes, error_number, error_message
[[nodiscard]] const QStringList &columns();

} // namespace Sql::Plans
