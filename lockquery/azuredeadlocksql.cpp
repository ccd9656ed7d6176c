#include "azuredeadlocksql.h"

#include "sqltext.h"

namespace Sql::AzureDeadlocks {

QString sessionName()
{
    return QStringLiteral("morvane_deadlocks");
}

QString deadlockEvent()
{
    return QStringLiteral("database_xml_deadlock_report");
}

QString telemetryBatch()
{
    return Sql::guarded(QStringLiteral(
        "select object_name, cast(event_data as nvarchar(max)) as event_data, "
        "convert(nvarchar(33), timestamp_utc, 126) as timestamp_utc "
        "from sys.fn_xe_telemetry_blob_target_read_file('dl', null, null, null)"));
}

QString ringBufferBatch()
{
    return Sql::guarded(QStringLiteral(
        "select cast(t.target_data as nvarchar(max)) as ring_buffer from sys.dm_xe_database_sessions s "
        "join sys.dm_xe_database_session_targets t on t.event_session_address = s.address "
        "where s.name = N'%1' and t.target_name = N'ring_buffer'").arg(sessionName()));
}

QString createSessionScript()
{
    return QStringLiteral("CREATE EVENT SESSION [%1] ON DATABASE\n"
                          "ADD EVENT sqlserver.%2\n"
                          "ADD TARGET package0.ring_buffer (SET max_memory = 4096)\n"
                          "WITH (MAX_DISPATCH_LATENCY = 5 SECONDS, STARTUP_STATE = ON);\n"
                          "ALTER EVENT SESSION [%1] ON DATABASE STATE = START;\n")
        .arg(sessionName(), deadlockEvent());
}

QString removeSessionScript()
{
    return QStringLiteral("DROP EVENT SESSION [%1] ON DATABASE;\n").arg(sessionName());
}

} // namespace Sql::AzureDeadlocks
