#include "blockingread.h"

#include "connection.h"
#include "directreadsql.h"
#include "resultset.h"
#include "sqltext.h"

namespace {

const QString monitoringOptions = QStringLiteral(
    "set lock_timeout 1000; set deadlock_priority low; set transaction isolation level read uncommitted;\n");

const QStringList &sampleColumns()
{
    static const QStringList columns = {
        QStringLiteral("spid"),         QStringLiteral("ecid"),     QStringLiteral("blocked"),
        QStringLiteral("login_time"),   QStringLiteral("waittime"), QStringLiteral("lastwaittype"),
        QStringLiteral("waitresource"), QStringLiteral("loginame"), QStringLiteral("hostname"),
        QStringLiteral("program_name"), QStringLiteral("dbname"),   QStringLiteral("status"),
        QStringLiteral("open_tran"),    QStringLiteral("last_batch"),
    };
    return columns;
}

} // namespace

namespace Sql {

QString blockingSampleQuery()
{
    return monitoringOptions
           + QStringLiteral("select spid, ecid, blocked, login_time, waittime, lastwaittype, waitresource, loginame, "
                            "hostname, program_name, db_name(dbid) as dbname, status, open_tran, last_batch\n"
                            "from master..sysprocesses\n"
                            "where blocked <> 0 or (open_tran > 0 and status = 'sleeping')\n"
                            "or spid in (select blocked from master..sysprocesses where blocked > 0)");
}

QString inputBuffersQuery(const QVector<qint64> &spids)
{
    QStringList ids;
    for (const qint64 spid : spids)
        ids << QString::number(spid);
    const QString list = ids.join(QStringLiteral(", "));
    // Before 2014 SP2 the function does not exist (a batch naming it fails to compile):
    // the text of the connection's last batch stands in, read from the row of the
    // connection itself rather than of a MARS session on it.
    return monitoringOptions + Sql::versionDeclarations()
           + QStringLiteral("if %1\n"
                            "exec sp_executesql N'select s.session_id, b.event_info from sys.dm_exec_sessions s "
                            "cross apply sys.dm_exec_input_buffer(s.session_id, null) b where s.session_id in (%2)';\n"
                            "else\n"
                            "select s.session_id, t.text as event_info from sys.dm_exec_sessions s\n"
                            "join sys.dm_exec_connections c on c.session_id = s.session_id and c.parent_connection_id is null\n"
                            "cross apply sys.dm_exec_sql_text(c.most_recent_sql_handle) t\n"
                            "where s.session_id in (%2);")
                 .arg(Sql::inputBufferCondition(), list);
}

} // namespace Sql

Outcome readProcessRows(Connection &cn, QVector<ProcessRow> *rows)
{
    rows->clear();
    ResultSet set(&cn);
    set.setCommandText(cn.isAzureSqlDatabase() ? Sql::Direct::blockingSampleQuery() : Sql::blockingSampleQuery());
    if (Outcome error = set.open())
        return error;
    QVector<int> at;
    for (const QString &name : sampleColumns())
        at << set.fieldIndex(name);
    if (at.contains(-1))
        return Error{QString(), QStringLiteral("阻塞采样的结果缺少列"), 0};
    rows->reserve(set.recordCount());
    for (int r = 0; r < set.recordCount(); ++r) {
        const auto v = [&](int i) -> const QVariant & { return set.value(r, at[i]); };
        ProcessRow row;
        row.spid = v(0).toLongLong();
        row.ecid = v(1).toLongLong();
        row.blocked = v(2).toLongLong();
        row.loginTime = v(3).toDateTime();
        row.waitMs = v(4).toLongLong();
        row.waitType = v(5).toString().trimmed();
        row.waitResource = v(6).toString().trimmed();
        row.login = v(7).toString().trimmed();
        row.host = v(8).toString().trimmed();
        row.program = v(9).toString().trimmed();
        row.database = v(10).toString();
        row.status = v(11).toString().trimmed();
        row.openTran = v(12).toLongLong();
        row.lastBatch = v(13).toDateTime();
        rows->append(row);
    }
    return std::nullopt;
}

Outcome readInputBuffers(Connection &cn, const QVector<qint64> &spids, QHash<qint64, QString> *texts)
{
    texts->clear();
    if (spids.isEmpty())
        return std::nullopt;
    ResultSet set(&cn);
    set.setCommandText(Sql::inputBuffersQuery(spids));
    if (Outcome error = set.open())
        return error;
    for (int r = 0; r < set.recordCount(); ++r)
        if (!set.value(r, 1).isNull())
            texts->insert(set.value(r, 0).toLongLong(), set.value(r, 1).toString());
    return std::nullopt;
}
