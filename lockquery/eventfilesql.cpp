#include "eventfilesql.h"

#include "sqltext.h"

namespace Sql::EventFile {

namespace {

QString literal(const QString &text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QLatin1String("''"));
    return QStringLiteral("N'") + quoted + QLatin1Char('\'');
}

} // namespace

const QString &deadlockEvent()
{
    static const QString name = QStringLiteral("xml_deadlock_report");
    return name;
}

const QString &waitEvent()
{
    static const QString name = QStringLiteral("wait_info");
    return name;
}

QString readBatch(const From &from)
{
    const bool fromStart = from.file.isEmpty() || from.offset < 0;
    const QString file = fromStart ? QStringLiteral("null") : literal(from.file);
    const QString offset = fromStart ? QStringLiteral("null") : QString::number(from.offset);
    // The session's file name ends in system_health_0_<start>.xel; every file of it is
    // matched by the same folder and system_health*.xel. A managed instance, and a
    // target whose file name is not shown, take the pattern alone (the log folder).
    // Only deadlock reports and lock waits carry their XML; of the rest only the last
    // row comes, for the cursor. timestamp_utc exists from SQL Server 2017 (major 14).
    const QString body =
        QStringLiteral("set textsize 2147483647;\n")
        + Sql::versionDeclarations()
        + QStringLiteral(
              "declare @edition int = cast(serverproperty('EngineEdition') as int);\n"
              "declare @from_file nvarchar(260) = %1, @from_offset bigint = %2;\n"
              "declare @source nchar(1) = N'N', @restarted bit = 0, @path nvarchar(260), @ring bit = 0, "
              "@error int, @message nvarchar(2048), @q nvarchar(max);\n"
              "begin try\n"
              "if @edition = 5 set @source = N'A';\n"
              "else begin\n"
              "select @source = N'R', @path = (select top (1) cast(t.target_data as xml).value("
              "'(EventFileTarget/File/@name)[1]', 'nvarchar(260)') from sys.dm_xe_session_targets t "
              "where t.event_session_address = s.address and t.target_name = N'event_file'), "
              "@ring = case when exists (select * from sys.dm_xe_session_targets t where t.event_session_address = "
              "s.address and t.target_name = N'event_file') then 0 else 1 end "
              "from sys.dm_xe_sessions s where s.name = N'system_health';\n"
              "if @source = N'R' and @ring = 0 set @source = N'F';\n"
              "if @source = N'F' set @path = case when @path is null or @edition = 8 then N'system_health*.xel' "
              "else left(@path, len(@path) - charindex(N'htlaeh_metsys', reverse(@path)) - 12) + N'system_health*.xel' end;\n"
              "end;\n"
              "if @source = N'F' begin\n"
              "set @q = N'select object_name, file_name, file_offset, ' + case when @major >= 14 then "
              "N'convert(nvarchar(33), timestamp_utc, 126)' else N'cast(null as nvarchar(33))' end + N' as timestamp_utc, "
              "case when object_name = N''xml_deadlock_report'' or (object_name = N''wait_info'' and event_data like "
              "N''%<text>LCK[_]M[_]%'') then event_data end as event_data, at_offset from (select *, row_number() "
              "over (order by file_name desc, file_offset desc) as from_end, count(*) over (partition by file_name, "
              "file_offset) as at_offset from sys.fn_xe_file_target_read_file(@path, null, @from_file, @from_offset)) e "
              "where from_end = 1 or object_name = N''xml_deadlock_report'' or (object_name = N''wait_info'' and "
              "event_data like N''%<text>LCK[_]M[_]%'') order by file_name, file_offset';\n"
              "begin try exec sp_executesql @q, N'@path nvarchar(260), @from_file nvarchar(260), @from_offset bigint', "
              "@path, @from_file, @from_offset; end try\n"
              "begin catch if @from_file is null throw; set @restarted = 1; "
              "exec sp_executesql @q, N'@path nvarchar(260), @from_file nvarchar(260), @from_offset bigint', "
              "@path, null, null; end catch;\n"
              "end;\n"
              "else if @source = N'R' select t.target_data as ring_buffer from sys.dm_xe_sessions s "
              "join sys.dm_xe_session_targets t on t.event_session_address = s.address "
              "where s.name = N'system_health' and t.target_name = N'ring_buffer';\n"
              "end try\n"
              "begin catch select @source = N'E', @error = error_number(), @message = error_message(); end catch;\n"
              "select @source as source, @restarted as restarted, @major as major_version, @edition as engine_edition, "
              "@path as path, @error as error_number, @message as error_message;")
              .arg(file, offset);
    return Sql::guarded(body);
}

} // namespace Sql::EventFile
