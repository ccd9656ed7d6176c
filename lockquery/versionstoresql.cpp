#include "versionstoresql.h"

#include "sqltext.h"

namespace Sql::VersionStore {

QString readBatch()
{
    // The space view came with 2016 SP2 (13.0.5026); a batch that names it does not compile
    // on an older server, hence the statement is chosen by the edition and build.
    const QString body =
        Sql::versionDeclarations()
        + QStringLiteral(
            "declare @build int = cast(parsename(@version, 2) as int);\n"
            "declare @q nvarchar(max) = N'select N''T'' as row_kind, t.session_id, s.login_time, "
            "max(t.elapsed_time_seconds) as elapsed_seconds, cast(null as bigint) as reserved_kb "
            "from sys.dm_tran_active_snapshot_database_transactions t "
            "join sys.dm_exec_sessions s on s.session_id = t.session_id "
            "where s.is_user_process = 1 and t.session_id <> @@spid "
            "group by t.session_id, s.login_time "
            "union all select N''S'', null, null, null, ' + case when @cloud = 1 or @major > 13 "
            "or (@major = 13 and @build >= 5026) "
            "then N'(select sum(reserved_space_kb) from sys.dm_tran_version_store_space_usage)' "
            "else N'cast(null as bigint)' end;\n"
            "exec sp_executesql @q;");
    return Sql::guarded(body);
}

const QStringList &columns()
{
    static const QStringList names = {
        QStringLiteral("row_kind"),        QStringLiteral("session_id"),  QStringLiteral("login_time"),
        QStringLiteral("elapsed_seconds"), QStringLiteral("reserved_kb"),
    };
    return names;
}

} // namespace Sql::VersionStore
