#include "enrichsql.h"

#include "sqltext.h"

#include <QStringList>

namespace Sql::Enrich {

namespace {

QString envelope(const QString &body)
{
    return Sql::guarded(body);
}

QString numberList(const QVector<qint64> &ids)
{
    QStringList parts;
    parts.reserve(ids.size());
    for (const qint64 id : ids)
        parts << QString::number(id);
    return parts.isEmpty() ? QStringLiteral("null") : parts.join(QStringLiteral(", "));
}

} // namespace

QString factsBatch(const QVector<qint64> &sessionIds, const QVector<qint64> &databaseIds,
                   const QVector<qint64> &textIds)
{
    const QString texts = numberList(textIds);
    // Without statement targets no statement column names a list: NOT IN (NULL) is
    // unknown, which would select every session's statement.
    const QString current =
        textIds.isEmpty()
            ? QStringLiteral("null as current_statement, ")
            : QStringLiteral("case when rt.text is null or s.session_id not in (%1) then null else substring(rt.text, "
                             "r.statement_start_offset / 2 + 1, (case r.statement_end_offset when -1 then "
                             "datalength(rt.text) else r.statement_end_offset end - r.statement_start_offset) / 2 + 1) "
                             "end as current_statement, ")
                  .arg(texts);
    const QString full = textIds.isEmpty()
                             ? QStringLiteral("N'null'")
                             : QStringLiteral("N'case when s.session_id in (%1) then ' + case when %2 then "
                                              "N'isnull(ib.event_info, ct.text)' else N'ct.text' end + N' end'")
                                   .arg(texts, Sql::inputBufferCondition());
    const QString body =
        Sql::versionDeclarations()
        + QStringLiteral(
              "declare @q nvarchar(max) = cast(N'' as nvarchar(max)) + N'select N''S'' as row_kind, s.session_id as id, "
              "s.login_time, s.status, s.open_transaction_count, s.transaction_isolation_level, "
              "s.last_request_end_time, s.is_user_process, s.database_id, "
              "(select min(a.transaction_begin_time) from sys.dm_tran_session_transactions st "
              "join sys.dm_tran_active_transactions a on a.transaction_id = st.transaction_id "
              "where st.session_id = s.session_id) as transaction_begin, "
              "(select count(*) from sys.dm_tran_session_transactions st join sys.dm_tran_active_transactions a "
              "on a.transaction_id = st.transaction_id where st.session_id = s.session_id "
              "and a.name = N''implicit_transaction'') as implicit_transactions, "
              "r.command, r.percent_complete, r.estimated_completion_time, %4' + %5 + N' as statement_full, "
              "getdate() as server_now, @major as major_version "
              "from sys.dm_exec_sessions s left join sys.dm_exec_requests r on r.session_id = s.session_id "
              "outer apply sys.dm_exec_sql_text(r.sql_handle) rt "
              "left join sys.dm_exec_connections c on c.session_id = s.session_id and c.parent_connection_id is null "
              "outer apply sys.dm_exec_sql_text(c.most_recent_sql_handle) ct ' "
              "+ case when %3 then N'outer apply sys.dm_exec_input_buffer(s.session_id, null) ib ' else N'' end "
              "+ N'where s.session_id in (%1);\n"
              "begin try select N''D'' as row_kind, d.database_id as id, d.name, d.state_desc, d.collation_name, "
              "d.is_read_committed_snapshot_on, getdate() as server_now, @major as major_version from sys.databases d where d.database_id in (%2) end try\n"
              "begin catch select N''E'' as row_kind, error_number() as id, error_message() as name end catch';\n"
              "exec sp_executesql @q, N'@major int', @major;")
              .arg(numberList(sessionIds), numberList(databaseIds), Sql::inputBufferCondition(), current, full);
    return envelope(body);
}

namespace {

QString namesLookup(qint64 databaseId, const QVector<Key> &keys)
{
    QStringList values;
    QStringList pages;
    for (const Key &k : keys) {
        values << QStringLiteral("(N''%1'', %2, %3)").arg(QLatin1Char(k.kind)).arg(k.id1).arg(k.id2);
        if (k.kind == 'P')
            pages << QStringLiteral(
                         "begin try update @k set object_id = i.object_id, index_id = i.index_id "
                         "from sys.dm_db_page_info(db_id(), %1, %2, ''LIMITED'') i where kind = N''P'' "
                         "and id1 = %1 and id2 = %2 end try begin catch update @k set page_error = error_number() "
                         "where kind = N''P'' and id1 = %1 and id2 = %2 end catch;\n")
                         .arg(k.id1)
                         .arg(k.id2);
    }
    const QString failed = QStringLiteral("select N'E' as kind, cast(%1 as bigint) as id1, cast(%2 as bigint) as id2, "
                                          "%3 as object_name;\n");
    return QStringLiteral("set @proc = quotename(db_name(%1)) + N'.sys.sp_executesql';\n"
                          "if @proc is null %4"
                          "else begin try exec @proc N'declare @k table (kind nchar(1), id1 bigint, id2 bigint, "
                          "object_id int, index_id int, page_error int);\n"
                          "insert @k (kind, id1, id2) values %2;\n"
                          "update k set object_id = p.object_id, index_id = p.index_id from @k k "
                          "join sys.partitions p on p.hobt_id = k.id1 where k.kind = N''H'';\n"
                          "update @k set object_id = id1, index_id = id2 where kind = N''O'';\n"
                          "%3"
                          "select k.kind, k.id1, k.id2, s.name as schema_name, o.name as object_name, "
                          "i.name as index_name, k.page_error, db_name() as database_name, db_id() as database_id "
                          "from @k k left join sys.objects o on o.object_id = k.object_id "
                          "left join sys.schemas s on s.schema_id = o.schema_id "
                          "left join sys.indexes i on i.object_id = k.object_id and i.index_id = k.index_id';\n"
                          "end try begin catch %5end catch;\n")
        .arg(databaseId)
        .arg(values.join(QStringLiteral(", ")), pages.join(QString()),
             failed.arg(databaseId).arg(911).arg(QStringLiteral("null")),
             failed.arg(databaseId).arg(QStringLiteral("error_number()"), QStringLiteral("error_message()")));
}

} // namespace

QString namesBatch(const QMap<qint64, QVector<Key>> &keys)
{
    QString body = QStringLiteral("declare @proc nvarchar(300);\n");
    for (auto it = keys.cbegin(); it != keys.cend(); ++it)
        body += namesLookup(it.key(), *it);
    body.chop(1);
    return envelope(body);
}

QString sessionLocksBatch(qint64 spid, int cap)
{
    return envelope(QStringLiteral("select top (%1) resource_database_id, resource_type, "
                                   "resource_associated_entity_id, request_mode, request_status "
                                   "from sys.dm_tran_locks where request_session_id = %2;")
                        .arg(cap + 1)
                        .arg(spid));
}

} // namespace Sql::Enrich
