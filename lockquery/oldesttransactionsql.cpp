#include "oldesttransactionsql.h"

#include "sqltext.h"

namespace Sql::OldestTransaction {

QString readBatch()
{
    // DATEDIFF_BIG exists from 2016 (major 13); a batch that names it fails to compile on
    // an older server, hence the statement is chosen by the version.
    const QString body =
        Sql::versionDeclarations()
        + QStringLiteral(
            "declare @q nvarchar(max) = N'select top (1) st.session_id, s.login_time, s.login_name, "
            "coalesce((select top (1) db_name(d.database_id) from sys.dm_tran_database_transactions d "
            "where d.transaction_id = a.transaction_id and d.database_transaction_begin_time is not null "
            "order by d.database_transaction_begin_time), db_name(s.database_id)) as database_name, "
            "a.transaction_begin_time, ' + case when @major >= 13 "
            "then N'datediff_big(millisecond, a.transaction_begin_time, getdate())' "
            "else N'cast(datediff(day, a.transaction_begin_time, getdate()) as bigint) * 86400000 + "
            "datediff(millisecond, dateadd(day, datediff(day, a.transaction_begin_time, getdate()), "
            "a.transaction_begin_time), getdate())' end + N' as age_ms "
            "from sys.dm_tran_active_transactions a "
            "join sys.dm_tran_session_transactions st on st.transaction_id = a.transaction_id "
            "join sys.dm_exec_sessions s on s.session_id = st.session_id "
            "where a.transaction_type <> 3 and s.is_user_process = 1 and st.session_id <> @@spid "
            "order by a.transaction_begin_time, st.session_id';\n"
            "exec sp_executesql @q;");
    return Sql::guarded(body);
}

const QStringList &columns()
{
    static const QStringList names = {
        QStringLiteral("session_id"),    QStringLiteral("login_time"),             QStringLiteral("login_name"),
        QStringLiteral("database_name"), QStringLiteral("transaction_begin_time"), QStringLiteral("age_ms"),
    };
    return names;
}

} // namespace Sql::OldestTransaction
