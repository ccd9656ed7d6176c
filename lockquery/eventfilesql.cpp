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
    // The target's data names the file being written (on a managed instance a blob's URL);
    // else the session's own setting does. Files on disk are all matched by that folder and
    // system_health*.xel; blobs, which take no wildcard, by the container and the prefix
    // system_health. A managed instance without a blob URL, or whose read is refused with
    // 40538 (a local path where a URL is required), is read from its ring buffer.
    // Only deadlock reports and lock waits carry their XML, and the window functions that
    // find the last row and count each buffer's events see no other event's XML. A read
    // from a cursor that brings nothing, while the cursor's file is not the one being
    // written, means that file is gone: read again from the oldest, error or not.
    // timestamp_utc exists from SQL Server 2017 (major 14).
    const QString body =
        QStringLiteral("set textsize 2147483647;\n")
        + Sql::versionDeclarations()
        + QStringLiteral(
              "declare @edition int = cast(serverproperty('EngineEdition') as int);\n"
              "declare @from_file nvarchar(260) = %1, @from_offset bigint = %2, @newest bit = %3;\n"
              "declare @source nchar(1) = N'N', @restarted bit = 0, @path nvarchar(260), @current nvarchar(260), "
              "@ring bit = 0, @error int, @message nvarchar(2048), @q nvarchar(max), @read int = -1;\n"
              "begin try\n"
              "if @edition = 5 set @source = N'A';\n"
              "else begin\n"
              "select @source = N'R', @current = (select top (1) cast(t.target_data as xml).value("
              "'(EventFileTarget/File/@name)[1]', 'nvarchar(260)') from sys.dm_xe_session_targets t "
              "where t.event_session_address = s.address and t.target_name = N'event_file'), "
              "@ring = case when exists (select * from sys.dm_xe_session_targets t where t.event_session_address = "
              "s.address and t.target_name = N'event_file') then 0 else 1 end "
              "from sys.dm_xe_sessions s where s.name = N'system_health';\n"
              "if @source = N'R' and @ring = 0 set @source = N'F';\n"
              "if @source = N'F' and @current is null select top (1) @current = cast(c.column_value as nvarchar(260)) "
              "from sys.dm_xe_session_object_columns c join sys.dm_xe_sessions s on s.address = c.event_session_address "
              "where s.name = N'system_health' and c.object_name = N'event_file' and c.column_name = N'filename';\n"
              "if @source = N'F' and @current like N'https://%' "
              "set @path = left(@current, len(@current) - charindex(N'/', reverse(@current)) + 1) + N'system_health';\n"
              "else if @source = N'F' and @edition = 8 select @source = N'R', @current = null;\n"
              "else if @source = N'F' set @path = case when charindex(N'htlaeh_metsys', reverse(@current)) = 0 "
              "or @current is null then N'system_health*.xel' "
              "else left(@current, len(@current) - charindex(N'htlaeh_metsys', reverse(@current)) - 12) + N'system_health*.xel' end;\n"
              "if @source = N'F' and @from_file is null and @newest = 1 and (@current like N'%\\%.xel' "
              "or @current like N'%/%.xel') set @path = @current;\n"
              "end;\n"
              "if @source = N'F' begin\n"
              "set @q = N'select object_name, file_name, file_offset, timestamp_utc, event_data, at_offset from (select "
              "object_name, file_name, file_offset, ' + case when @major >= 14 then "
              "N'convert(nvarchar(33), timestamp_utc, 126)' else N'cast(null as nvarchar(33))' end + N' as timestamp_utc, "
              "case when object_name = N''xml_deadlock_report'' or (object_name = N''wait_info'' and event_data like "
              "N''%<text>LCK[_]M[_]%'') then event_data end as event_data, row_number() over (order by file_name desc, "
              "file_offset desc) as from_end, count(*) over (partition by file_name, file_offset) as at_offset "
              "from sys.fn_xe_file_target_read_file(@path, null, @from_file, @from_offset)) e "
              "where from_end = 1 or event_data is not null order by file_name, file_offset';\n"
              "begin try exec sp_executesql @q, N'@path nvarchar(260), @from_file nvarchar(260), @from_offset bigint', "
              "@path, @from_file, @from_offset; set @read = @@rowcount; end try\n"
              "begin catch if error_number() = 40538 select @source = N'R', @error = 40538, @message = error_message(); "
              "else begin if @from_file is null throw; set @restarted = 1; "
              "exec sp_executesql @q, N'@path nvarchar(260), @from_file nvarchar(260), @from_offset bigint', "
              "@path, null, null; end end catch;\n"
              "if @source = N'F' and @read = 0 and @from_file is not null and @from_file <> isnull(@current, N'') begin "
              "set @restarted = 1; exec sp_executesql @q, N'@path nvarchar(260), @from_file nvarchar(260), @from_offset bigint', "
              "@path, null, null; end;\n"
              "end;\n"
              "if @source = N'R' select t.target_data as ring_buffer from sys.dm_xe_sessions s "
              "join sys.dm_xe_session_targets t on t.event_session_address = s.address "
              "where s.name = N'system_health' and t.target_name = N'ring_buffer';\n"
              "end try\n"
              "begin catch select @source = N'E', @error = error_number(), @message = error_message(); end catch;\n"
              "select @source as source, @restarted as restarted, @major as major_version, @edition as engine_edition, "
              "@path as path, @error as error_number, @message as error_message, "
              "convert(nvarchar(33), sysutcdatetime(), 126) as server_utc;")
              .arg(file, offset, from.newestFileFirst ? QStringLiteral("1") : QStringLiteral("0"));
    return Sql::guarded(body);
}

} // namespace Sql::EventFile
