/*
 * Builds the read-only queries that gather session, blocking, wait and database information
 * straight from the server's dynamic management views. Each text is passed through Sql::guarded()
 * before it is returned. lockInfoBatch() gives the process report; the other queries sample waits,
 * blocking and permissions and list the databases.
 */
#include "directreadsql.h"

#include "sqltext.h"

namespace Sql::Direct {

QString lockInfoBatch()
{
    // p: one row per session, its blocker from its request or, for a request whose own
    // column is 0 while a task of it waits (a parallel query), from the waiting tasks.
    // h: the procedure's heads and victims with its sort keys s1, s2; t: every session
    // instead when nothing blocks. Types are the procedure's (its columns come from
    // master..sysprocesses), so the reports read both alike.
    return Sql::guarded(QStringLiteral(
        "with p as (select s.session_id as spid, cast(coalesce(nullif(r.blocking_session_id, 0), "
        "(select top (1) wt.blocking_session_id from sys.dm_os_waiting_tasks wt where wt.session_id = s.session_id "
        "and wt.blocking_session_id <> s.session_id order by wt.exec_context_id), 0) as smallint) as blocked, "
        "cast(s.database_id as smallint) as dbid, cast(r.user_id as smallint) as uid, "
        "cast(s.login_name as nchar(128)) as loginame, s.cpu_time as cpu, s.login_time, "
        "cast(s.open_transaction_count as smallint) as open_tran, cast(coalesce(r.status, s.status) as nchar(30)) as status, "
        "cast(s.host_name as nchar(128)) as hostname, cast(s.program_name as nchar(128)) as program_name, "
        "cast(s.host_process_id as nchar(10)) as hostprocess, cast(s.nt_domain as nchar(128)) as nt_domain, "
        "cast(c.client_net_address as nchar(48)) as net_address "
        "from sys.dm_exec_sessions s left join sys.dm_exec_requests r on r.session_id = s.session_id "
        "left join sys.dm_exec_connections c on c.session_id = s.session_id and c.parent_connection_id is null),\n"
        "h as (select cast(N'死锁的进程' as nvarchar(10)) as flag, p.*, p.spid as s1, 0 as s2 from p "
        "where p.blocked = 0 and p.spid in (select blocked from p) "
        "union all select N'|_牺牲品_>', p.*, p.blocked, 1 from p where p.blocked <> 0),\n"
        "t as (select * from h union all select N'正常的进程', p.*, 0, 0 from p where not exists (select * from h))\n"
        "select cast(row_number() over (order by t.s1, t.s2, t.spid) as int) as id, t.flag as 标志, t.spid as 进程ID, "
        "cast(0 as smallint) as 线程ID, t.blocked as 块进程ID, t.dbid as 数据库ID, db_name(t.dbid) as 数据库名, "
        "t.uid as 用户ID, t.loginame as 用户名, t.cpu as 累计CPU时间, t.login_time as 登陆时间, t.open_tran as 打开事务数, "
        "t.status as 进程状态, t.hostname as 工作站名, t.program_name as 应用程序名, t.hostprocess as 工作站进程ID, "
        "t.nt_domain as 域名, t.net_address as 网卡地址, ib.event_info as 进程的SQL语句\n"
        "from t outer apply sys.dm_exec_input_buffer(t.spid, null) ib\n"
        "order by 进程ID;"));
}

QString rightsQuery()
{
    // One row: 1 or 0 for whether the login holds VIEW DATABASE STATE in the current database,
    // this connection's own session id, and a null third column.
    return Sql::guarded(
        QStringLiteral("select has_perms_by_name(db_name(), 'DATABASE', 'VIEW DATABASE STATE'), @@spid, null"));
}

QString waitsQuery()
{
    // A session without a request has wait time 0 and an empty resource; its wait type is null
    // because both type columns come from the missing request.
    return Sql::guarded(QStringLiteral(
        "select s.session_id as spid, cast(0 as smallint) as ecid, s.login_time, cast(isnull(r.wait_time, 0) as bigint) "
        "as waittime, cast(isnull(r.wait_type, r.last_wait_type) as nchar(32)) as lastwaittype, "
        "cast(isnull(r.wait_resource, N'') as nchar(256)) as waitresource, s.last_request_start_time as last_batch "
        "from sys.dm_exec_sessions s left join sys.dm_exec_requests r on r.session_id = s.session_id"));
}

QString blockingSampleQuery()
{
    // A session is sampled when it is blocked, sleeping with an open transaction, or named as the
    // blocker of any request.
    return Sql::guarded(QStringLiteral(
        "select s.session_id as spid, cast(0 as smallint) as ecid, cast(isnull(r.blocking_session_id, 0) as smallint) "
        "as blocked, s.login_time, cast(isnull(r.wait_time, 0) as bigint) as waittime, "
        "cast(isnull(r.wait_type, r.last_wait_type) as nchar(32)) as lastwaittype, "
        "cast(isnull(r.wait_resource, N'') as nchar(256)) as waitresource, cast(s.login_name as nchar(128)) as loginame, "
        "cast(s.host_name as nchar(128)) as hostname, cast(s.program_name as nchar(128)) as program_name, "
        "db_name(s.database_id) as dbname, cast(coalesce(r.status, s.status) as nchar(30)) as status, "
        "cast(s.open_transaction_count as smallint) as open_tran, s.last_request_start_time as last_batch "
        "from sys.dm_exec_sessions s left join sys.dm_exec_requests r on r.session_id = s.session_id "
        "where isnull(r.blocking_session_id, 0) <> 0 or (s.open_transaction_count > 0 and s.status = N'sleeping') "
        "or s.session_id in (select blocking_session_id from sys.dm_exec_requests where blocking_session_id > 0)"));
}

QString databasesQuery()
{
    // Every database with its id and state text, sorted by name.
    return Sql::guarded(QStringLiteral("select database_id, name, state_desc from sys.databases order by name"));
}

} // namespace Sql::Direct
