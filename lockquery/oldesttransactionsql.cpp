#include "oldesttransactionsql.h"

#include "sqltext.h"

namespace Sql::OldestTransaction {

QString readBatch()
{
    // DATEDIFF_BIG exists from 2016 (major 13) and on Azure; a batch that names it fails to
    // compile on an older server, hence the statement is chosen by the edition and version.
    // Open means a user transaction the session holds open: an autocommit statement's
    // transaction (a long SELECT's read-only one, a MARS request's) is not one, and
    // transactions that have ended, committed or rolled back are not either.
    const QString body =
        Sql::versionDeclarations()
        + QStringLiteral(
            "declare @q nvarchar(max) = N'select top (1) st.session_id, s.login_time, s.login_name, "
            "coalesce((select top (1) db_name(d.database_id) from sys.dm_tran_database_transactions d "
            "where d.transaction_id = a.transaction_id and d.database_transaction_begin_time is not null "
            "order by d.database_transaction_begin_time), db_name(s.database_id)) as database_name, "
            "a.transaction_begin_time, ' + case when @cloud = 1 or @major >= 13 "
            "then N'datediff_big(millisecond, a.transaction_begin_time, getdate())' "
            "else N'cast(datediff(day, a.transaction_begin_time, getdate()) as bigint) * 86400000 + "
            "datediff(millisecond, dateadd(day, datediff(day, a.transaction_begin_time, getdate()), "
            "a.transaction_begin_time), getdate())' end + N' as age_ms "
            "from sys.dm_tran_active_transactions a "
            "join sys.dm_tran_session_transactions st on st.transaction_id = a.transaction_id "
            "join sys.dm_exec_sessions s on s.session_id = st.session_id "
            "where s.open_transaction_count > 0 and st.is_user_transaction = 1 and a.transaction_state not in (3, 6, 8) "
            "and s.is_user_process = 1 and st.session_id <> @@spid "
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
