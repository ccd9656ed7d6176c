#include "sessioncontext.h"

#include "connection.h"
#include "directreadsql.h"
#include "resultset.h"
#include "sqltext.h"

SessionContext readSessionContext(Connection &cn, bool withWaits)
{
    SessionContext context;
    ResultSet set(&cn);
    const bool azure = cn.isAzureSqlDatabase();
    context.databaseScoped = azure;
    if (azure)
        context.database = cn.database();
    set.setCommandText(azure ? Sql::Direct::rightsQuery() : Sql::sessionRightsQuery());
    if (!set.open() && set.recordCount() == 1 && set.fieldCount() >= 3) {
        // SQL Server 2022 lets either right read the process table and the DMVs.
        context.viewServerState = set.value(0, 0).toLongLong() == 1 || set.value(0, 2).toLongLong() == 1;
        context.ownSpid = set.value(0, 1).toLongLong();
    }
    set.close();
    if (!withWaits)
        return context;

    set.setCommandText(azure ? Sql::Direct::waitsQuery() : Sql::waitsQuery());
    if (Outcome error = set.open()) {
        context.waitsError = error;
        return context;
    }
    const QStringList &names = Sql::waitsColumns();
    QVector<int> at;
    for (const QString &name : names)
        at << set.fieldIndex(name);
    if (at.contains(-1)) {
        context.waitsError = Error{QString(), QStringLiteral("等待信息的结果缺少列"), 0};
        return context;
    }
    context.waits.reserve(set.recordCount());
    for (int r = 0; r < set.recordCount(); ++r)
        context.waits.append({set.value(r, at[0]).toLongLong(), set.value(r, at[1]).toLongLong(),
                              set.value(r, at[2]).toDateTime(), set.value(r, at[3]).toLongLong(),
                              set.value(r, at[4]).toString().trimmed(),
                              set.value(r, at[5]).toString().trimmed(),
                              set.value(r, at[6]).toDateTime()});
    context.waitsRead = true;
    return context;
}

QString rightsWarning(const SessionContext &context)
{
    if (context.viewServerState.value_or(true))
        return QString();
    if (context.databaseScoped)
        return QStringLiteral("当前登录在这个数据库没有 VIEW DATABASE STATE 权限，只能看到自己的会话："
                              "列表说明不了别的会话是否阻塞。请授予 VIEW DATABASE STATE（Basic、S0、S1 "
                              "和弹性池中部分视图还要服务器管理员或 ##MS_ServerStateReader## 成员）。");
    return QStringLiteral("当前登录没有 VIEW SERVER STATE 权限，只能看到自己的会话："
                          "列表说明不了别的会话是否阻塞。");
}

QString scopeNote(const SessionContext &context)
{
    if (!context.databaseScoped)
        return QString();
    return QStringLiteral("这里只看得到数据库 %1 的会话：Azure SQL Database 上别的数据库的会话在这个连接里不可见，"
                          "它们的阻塞要连到各自的数据库（主机/数据库）或连到逻辑服务器本身来看。")
        .arg(context.database);
}
