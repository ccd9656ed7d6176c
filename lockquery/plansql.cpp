#include "plansql.h"

#include "sqltext.h"

namespace Sql::Plans {

QString readBatch(qint64 sessionId)
{
    const QString body =
        Sql::versionDeclarations()
        + QStringLiteral(
            "declare @build int = cast(parsename(@version, 2) as int);\n"
            "declare @edition int = cast(serverproperty('EngineEdition') as int);\n"
            "declare @s int = %1;\n"
            "declare @running bit = case when exists (select 1 from sys.dm_exec_requests where session_id = @s) "
            "then 1 else 0 end;\n"
            "declare @plans table (source nvarchar(16), statement_start int, query_plan nvarchar(max), "
            "error_number int, error_message nvarchar(4000));\n"
            "if @running = 1 and (@edition in (5, 8) or @major >= 16 or (@major = 15 and @build >= 4153) "
            "or (@major = 14 and @build >= 3391))\n"
            "begin try\n"
            "insert @plans (source, query_plan) exec sp_executesql N'select N''live'', "
            "cast(query_plan as nvarchar(max)) from sys.dm_exec_query_statistics_xml(@s) "
            "where query_plan is not null', N'@s int', @s;\n"
            "end try\n"
            "begin catch\n"
            "insert @plans (source, error_number, error_message) values (N'live', error_number(), error_message());\n"
            "end catch;\n"
            "insert @plans (source, statement_start, query_plan) "
            "select N'cached', r.statement_start_offset, p.query_plan from sys.dm_exec_requests r "
            "cross apply sys.dm_exec_text_query_plan(r.plan_handle, r.statement_start_offset, r.statement_end_offset) p "
            "where r.session_id = @s and p.query_plan is not null;\n"
            "if @running = 0\n"
            "insert @plans (source, statement_start, query_plan) "
            "select top (3) N'recent', qs.statement_start_offset, p.query_plan from sys.dm_exec_connections c "
            "join sys.dm_exec_query_stats qs on qs.sql_handle = c.most_recent_sql_handle "
            "cross apply sys.dm_exec_text_query_plan(qs.plan_handle, qs.statement_start_offset, "
            "qs.statement_end_offset) p "
            "where c.session_id = @s and c.parent_connection_id is null and p.query_plan is not null "
            "order by qs.last_execution_time desc, qs.statement_start_offset desc;\n"
            "if @running = 0 and (@edition in (5, 8) or @major >= 15)\n"
            "begin try\n"
            "insert @plans (source, query_plan) exec sp_executesql N'select top (1) N''last_actual'', "
            "cast(ps.query_plan as nvarchar(max)) from sys.dm_exec_connections c "
            "join sys.dm_exec_query_stats qs on qs.sql_handle = c.most_recent_sql_handle "
            "cross apply sys.dm_exec_query_plan_stats(qs.plan_handle) ps "
            "where c.session_id = @s and c.parent_connection_id is null and ps.query_plan is not null "
            "order by qs.last_execution_time desc', N'@s int', @s;\n"
            "end try\n"
            "begin catch\n"
            "insert @plans (source, error_number, error_message) "
            "values (N'last_actual', error_number(), error_message());\n"
            "end catch;\n"
            "select source, statement_start, case when datalength(query_plan) <= 33554432 then query_plan end "
            "as query_plan, datalength(query_plan) as plan_bytes, error_number, error_message from @plans;")
              .arg(sessionId);
    return Sql::guarded(body);
}

const QStringList &columns()
{
    static const QStringList names = {QStringLiteral("source"), QStringLiteral("statement_start"),
                                      QStringLiteral("query_plan"), QStringLiteral("plan_bytes"),
                                      QStringLiteral("error_number"),
                                      QStringLiteral("error_message")};
    return names;
}

} // namespace Sql::Plans
