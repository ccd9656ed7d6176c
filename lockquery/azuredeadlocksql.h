#pragma once

#include <QString>

// Deadlocks on Azure SQL Database, which has no system_health session: what Azure keeps
// without an install, and the database-scoped event session a user may opt into.
namespace Sql::AzureDeadlocks {

// The event session the opt-in creates in a database.
[[nodiscard]] QString sessionName();
// The deadlock event of a database-scoped session.
[[nodiscard]] QString deadlockEvent();

// The deadlocks Azure records for the logical server, read in master (other databases
// get no rows): object_name, event_data, timestamp_utc (ISO 8601 text).
[[nodiscard]] QString telemetryBatch();

// The ring buffer of the opt-in session in the connected database: one row, ring_buffer,
// or none when the session does not exist or is stopped.
[[nodiscard]] QString ringBufferBatch();

// The opt-in, printed before it is run: the session in the connected database
// (ALTER ANY DATABASE EVENT SESSION), started and kept across restarts, and its removal.
[[nodiscard]] QString createSessionScript();
[[nodiscard]] QString removeSessionScript();

} // namespace Sql::AzureDeadlocks
