/*
 * Builds the text of every T-SQL batch the tool sends and fixes the column names it reads back.
 * Reads of the tool's own go through guarded(), which wraps a body between guardPrefix() and
 * guardSuffix(); the suffix puts back the values that defaultOptions() also sets. The two kill
 * batches read their target again, compute a verdict, restore normal settings and only then run
 * the KILL inside TRY...CATCH, ending with one row in killBatchColumns() order. The procedure's
 * creation script is loaded from a Qt resource on demand, and creationStatement() gives the script
 * box text CR LF line ends.
 */
#include "sqltext.h"

#include <QFile>

// The script is a resource of this static library, so it must be registered before use.
static void initialiseResources()
{
    // creationScript() calls this before every open of the resource path; without the registration
    // the ':/lockquery/…' open fails and the script comes back empty.
    Q_INIT_RESOURCE(lockquery);
}

namespace Sql {

QString existenceQuery()
{
    // The catalogue's own spelling, so that case-sensitive servers match too.
    return QStringLiteral("select name from sysobjects where name = 'p_lockinfo' and type = 'P'");
}

QString existenceBatch()
{
    // Setting -1 afterwards restores waiting for ever, so later statements on the connection are
    // not cut off after 1 s.
    return QStringLiteral("SET LOCK_TIMEOUT 1000;\n") + existenceQuery() + QStringLiteral("\nSET LOCK_TIMEOUT -1;");
}

QString runStatement()
{
    return QStringLiteral("exec p_lockinfo");
}

const QString &guardPrefix()
{
    // Leaves NOCOUNT alone, and guardSuffix() does too, so a guarded batch keeps whatever NOCOUNT
    // setting the session already had.
    static const QString text = QStringLiteral("SET LOCK_TIMEOUT 1000; SET DEADLOCK_PRIORITY LOW; "
                                               "SET TRANSACTION ISOLATION LEVEL READ UNCOMMITTED;\n");
    return text;
}

const QString &guardSuffix()
{
    static const QString text = QStringLiteral("\nSET TRANSACTION ISOLATION LEVEL READ COMMITTED; "
                                               "SET DEADLOCK_PRIORITY NORMAL; SET LOCK_TIMEOUT -1;");
    return text;
}

const QString &defaultOptions()
{
    // Unlike guardSuffix() this also sets NOCOUNT OFF, which readSettings in the kill batches
    // turns on; a kill batch cut short would otherwise leave it on.
    static const QString text = QStringLiteral("SET TRANSACTION ISOLATION LEVEL READ COMMITTED; "
                                               "SET DEADLOCK_PRIORITY NORMAL; SET LOCK_TIMEOUT -1; SET NOCOUNT OFF;\n");
    return text;
}

const QString &versionDeclarations()
{
    // parsename counts parts from the right, so part 4 of '13.0.5026.0' is the major version, 13,
    // and part 2, used in the condition, is the build, 5026.
    static const QString text = QStringLiteral(
        "declare @version nvarchar(128) = convert(nvarchar(128), serverproperty('ProductVersion'));\n"
        "declare @major int = cast(parsename(@version, 4) as int);\n"
        "declare @cloud bit = case when cast(serverproperty('EngineEdition') as int) in (5, 8) then 1 else 0 end;\n");
    return text;
}

const QString &inputBufferCondition()
{
    // Traced: '12.0.5000.0' gives major 12 and build 5000 and passes; '12.0.4100.1' fails; any 13
    // or later passes; edition 5 or 8 passes whatever its version.
    static const QString text =
        QStringLiteral("@cloud = 1 or @major > 12 or (@major = 12 and cast(parsename(@version, 2) as int) >= 5000)");
    return text;
}

QString guarded(const QString &body)
{
    return guardPrefix() + body + guardSuffix();
}

QString engineEditionQuery()
{
    return guarded(QStringLiteral("select cast(serverproperty('EngineEdition') as int) as engine_edition"));
}

QString sessionRightsQuery()
{
    // A null securable makes has_perms_by_name test the permission at server level.
    return guarded(QStringLiteral("select has_perms_by_name(null, null, 'VIEW SERVER STATE'), @@spid, "
                                  "has_perms_by_name(null, null, 'VIEW SERVER PERFORMANCE STATE')"));
}

QString waitsQuery()
{
    // Each thread of a parallel session is its own row here; ecid 0 is the session's own.
    return guarded(QStringLiteral("select spid, ecid, login_time, waittime, lastwaittype, waitresource, "
                                  "last_batch from master..sysprocesses"));
}

const QStringList &waitsColumns()
{
    static const QStringList columns = {
        QStringLiteral("spid"),         QStringLiteral("ecid"),         QStringLiteral("login_time"),
        QStringLiteral("waittime"),     QStringLiteral("lastwaittype"), QStringLiteral("waitresource"),
        QStringLiteral("last_batch"),
    };
    return columns;
}

namespace {

// The tool's own reads in the batch wait briefly for a lock and give way in a deadlock;
// the connection is set back before the KILL and for the next statement.
const char *const readSettings = "set nocount on;\n"
                                 "set lock_timeout 3000;\n"
                                 "set deadlock_priority low;\n"
                                 "set transaction isolation level read uncommitted;\n";
// Sent after the reads and before the KILL in both kill batches, so the KILL and the final row run
// with the session's normal time-out, priority, isolation and NOCOUNT.
const char *const normalSettings = "set transaction isolation level read committed;\n"
                                   "set deadlock_priority normal;\n"
                                   "set lock_timeout -1;\n"
                                   "set nocount off;\n";

QString guardedKill(const QString &kill)
{
    // %1 is a whole KILL statement. An error it raises is caught into @kill_error and
    // @kill_message, so the batch still reaches its final select; any verdict other than 0 skips
    // the KILL.
    return QStringLiteral("if @verdict = 0\n"
                          "begin\n"
                          "  begin try\n"
                          "    %1;\n"
                          "  end try\n"
                          "  begin catch\n"
                          "    select @kill_error = error_number(), @kill_message = error_message();\n"
                          "  end catch\n"
                          "end;\n")
        .arg(kill);
}

} // namespace

QString sessionKillBatch(qint64 spid, const QDateTime &loginTime, bool databaseScoped)
{
    // Formatted from the integer, so the batch text receives only digits and at most a minus sign.
    const QString n = QString::number(spid);
    // ISO 8601 (style 126) reads the same whatever the login's language and date format.
    const QString login = loginTime.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    // Both variants fill the same variables. The blocked count leaves out the target itself, so a
    // session that blocks only its own threads counts as blocking nobody (verdict 5).
    const QString reads =
        databaseScoped
            ? QStringLiteral("select @login_time = login_time, @host_name = host_name, @program_name = program_name "
                             "from sys.dm_exec_sessions where session_id = %1;\n"
                             "select @is_user_process = is_user_process from sys.dm_exec_sessions where session_id = %1;\n"
                             "select @blocked_sessions = count(distinct session_id) from sys.dm_exec_requests "
                             "where blocking_session_id = %1 and session_id <> %1;\n")
            : QStringLiteral("select @login_time = login_time, @host_name = hostname, @program_name = program_name "
                             "from master..sysprocesses where spid = %1 and ecid = 0;\n"
                             "select @is_user_process = is_user_process from sys.dm_exec_sessions where session_id = %1;\n"
                             "select @blocked_sessions = count(distinct spid) from master..sysprocesses "
                             "where blocked = %1 and spid <> %1;\n");
    // The first matching case wins. A vanished session gives 1 before the login-time test, and a
    // reused id gives 2 before the own-session, system and blocking tests.
    return QLatin1String(readSettings)
           + QStringLiteral("declare @verdict int, @login_time datetime, @host_name nchar(128), @program_name nchar(128), "
                            "@is_user_process bit, @blocked_sessions int, @kill_error int, @kill_message nvarchar(4000);\n")
           + reads.arg(n)
           + QStringLiteral("set @verdict = case when @login_time is null then 1 "
                            "when @login_time <> convert(datetime, '%2', 126) then 2 "
                            "when @@spid = %1 then 3 when @is_user_process = 0 then 4 "
                            "when @blocked_sessions = 0 then 5 else 0 end;\n")
                 .arg(n, login)
           + QLatin1String(normalSettings) + guardedKill(killStatement(spid))
           + QStringLiteral("select @verdict as verdict, @login_time as login_time, rtrim(@host_name) as host_name, "
                            "rtrim(@program_name) as program_name, @blocked_sessions as blocked_sessions, "
                            "@@spid as own_spid, @kill_error as kill_error, @kill_message as kill_message;");
}

QString uowKillBatch(const QUuid &uow)
{
    // Upper case without braces, the same text killUowStatement() sends, so the exists test looks
    // for the unit of work the KILL names.
    const QString id = uow.toString(QUuid::WithoutBraces).toUpper();
    // Only verdicts 0 and 1 can come from this batch. The session columns are selected as null so
    // the row keeps the killBatchColumns() shape.
    return QLatin1String(readSettings)
           + QStringLiteral("declare @verdict int, @kill_error int, @kill_message nvarchar(4000);\n"
                            "set @verdict = case when exists (select * from sys.dm_tran_locks "
                            "where request_session_id = -2 and request_owner_guid = '%1') then 0 else 1 end;\n")
                 .arg(id)
           + QLatin1String(normalSettings) + guardedKill(killUowStatement(uow))
           + QStringLiteral("select @verdict as verdict, null as login_time, null as host_name, null as program_name, "
                            "null as blocked_sessions, @@spid as own_spid, @kill_error as kill_error, "
                            "@kill_message as kill_message;");
}

const QStringList &killBatchColumns()
{
    // Names and order match the final select of both kill batches.
    static const QStringList columns = {
        QStringLiteral("verdict"),      QStringLiteral("login_time"),       QStringLiteral("host_name"),
        QStringLiteral("program_name"), QStringLiteral("blocked_sessions"), QStringLiteral("own_spid"),
        QStringLiteral("kill_error"),   QStringLiteral("kill_message"),
    };
    return columns;
}

QString killStatement(qint64 spid)
{
    // For example, spid 61 gives "KILL 61".
    return QStringLiteral("KILL %1").arg(spid);
}

QString killStatusStatement(qint64 spid)
{
    return QStringLiteral("KILL %1 WITH STATUSONLY").arg(spid);
}

QString orphanedUowQuery()
{
    // One unit of work holds many locks, each its own row, so distinct gives each unit once.
    return guarded(
        QStringLiteral("select distinct request_owner_guid from sys.dm_tran_locks where request_session_id = -2"));
}

QString killUowStatement(const QUuid &uow)
{
    // A null QUuid gives an empty statement rather than a KILL.
    if (uow.isNull())
        return QString();
    return QStringLiteral("KILL '%1'").arg(uow.toString(QUuid::WithoutBraces).toUpper());
}

QString killUowStatusStatement(const QUuid &uow)
{
    const QString kill = killUowStatement(uow);
    // Empty stays empty, so a null uow never yields a bare " WITH STATUSONLY".
    return kill.isEmpty() ? kill : kill + QStringLiteral(" WITH STATUSONLY");
}

QString creationScript()
{
    initialiseResources();
    QFile file(QStringLiteral(":/lockquery/p_lockinfo.sql"));
    // A failed open returns an empty string, which creationStatement() also turns into an empty
    // statement.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

QString creationStatement(const QString &scriptBoxText)
{
    if (scriptBoxText.isEmpty())
        return {};
    QString text = scriptBoxText;
    // CR LF is replaced first so each pair becomes one break, not two. Then a lone CR also becomes
    // LF: "a\r\nb\rc" becomes "a\nb\nc".
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    const QStringList lines = text.split(QLatin1Char('\n'));
    QString statement;
    // Each line gains one character, its CR, besides the LF it already had.
    statement.reserve(text.size() + lines.size());
    // A trailing line break ends the last line rather than opening an empty one.
    const int count = text.endsWith(QLatin1Char('\n')) ? lines.size() - 1 : lines.size();
    for (int i = 0; i < count; ++i)
        statement += lines.at(i) + QStringLiteral("\r\n");
    return statement;
}

const QStringList &resultColumns()
{
    // Nineteen names in the procedure's result order; rows are read by these names.
    static const QStringList columns = {
        QStringLiteral("id"),          QStringLiteral("标志"),         QStringLiteral("进程ID"),
        QStringLiteral("线程ID"),      QStringLiteral("块进程ID"),     QStringLiteral("数据库ID"),
        QStringLiteral("数据库名"),    QStringLiteral("用户ID"),       QStringLiteral("用户名"),
        QStringLiteral("累计CPU时间"), QStringLiteral("登陆时间"),     QStringLiteral("打开事务数"),
        QStringLiteral("进程状态"),    QStringLiteral("工作站名"),     QStringLiteral("应用程序名"),
        QStringLiteral("工作站进程ID"), QStringLiteral("域名"),        QStringLiteral("网卡地址"),
        QStringLiteral("进程的SQL语句"),
    };
    return columns;
}

QString statementColumn()
{
    // The same text as the last entry of resultColumns().
    return QStringLiteral("进程的SQL语句");
}

} // namespace Sql
