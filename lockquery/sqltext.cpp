#include "sqltext.h"

#include <QFile>

// The script is a resource of this static library, so it must be registered before use.
static void initialiseResources()
{
    Q_INIT_RESOURCE(lockquery);
}

namespace Sql {

QString existenceQuery()
{
    // The catalogue's own spelling, so that case-sensitive servers match too.
    return QStringLiteral("select name from sysobjects where name = 'p_lockinfo' and type = 'P'");
}

QString runStatement()
{
    return QStringLiteral("exec p_lockinfo");
}

QString sessionRightsQuery()
{
    return QStringLiteral("select has_perms_by_name(null, null, 'VIEW SERVER STATE'), @@spid, "
                          "has_perms_by_name(null, null, 'VIEW SERVER PERFORMANCE STATE')");
}

QString waitsQuery()
{
    return QStringLiteral("select spid, ecid, login_time, waittime, lastwaittype, waitresource, "
                          "last_batch from master..sysprocesses");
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

QString sessionRecheckQuery(qint64 spid)
{
    const QString n = QString::number(spid);
    return QStringLiteral("select session_id, login_time, is_user_process, host_name, program_name, login_name, "
                          "(select count(distinct spid) from master..sysprocesses where blocked = %1 and spid <> %1) "
                          "as blocked_sessions, @@spid as own_spid from sys.dm_exec_sessions where session_id = %1")
        .arg(n);
}

const QStringList &sessionRecheckColumns()
{
    static const QStringList columns = {
        QStringLiteral("session_id"),   QStringLiteral("login_time"), QStringLiteral("is_user_process"),
        QStringLiteral("host_name"),    QStringLiteral("program_name"), QStringLiteral("login_name"),
        QStringLiteral("blocked_sessions"), QStringLiteral("own_spid"),
    };
    return columns;
}

QString killStatement(qint64 spid)
{
    return QStringLiteral("KILL %1").arg(spid);
}

QString killStatusStatement(qint64 spid)
{
    return QStringLiteral("KILL %1 WITH STATUSONLY").arg(spid);
}

QString orphanedUowQuery()
{
    return QStringLiteral("select distinct request_owner_guid from sys.dm_tran_locks where request_session_id = -2");
}

QString killUowStatement(const QUuid &uow)
{
    if (uow.isNull())
        return QString();
    return QStringLiteral("KILL '%1'").arg(uow.toString(QUuid::WithoutBraces).toUpper());
}

QString creationScript()
{
    initialiseResources();
    QFile file(QStringLiteral(":/lockquery/p_lockinfo.sql"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

QString creationStatement(const QString &scriptBoxText)
{
    if (scriptBoxText.isEmpty())
        return {};
    QString text = scriptBoxText;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    const QStringList lines = text.split(QLatin1Char('\n'));
    QString statement;
    statement.reserve(text.size() + lines.size());
    // A trailing line break ends the last line rather than opening an empty one.
    const int count = text.endsWith(QLatin1Char('\n')) ? lines.size() - 1 : lines.size();
    for (int i = 0; i < count; ++i)
        statement += lines.at(i) + QStringLiteral("\r\n");
    return statement;
}

const QStringList &resultColumns()
{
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
    return QStringLiteral("进程的SQL语句");
}

} // namespace Sql
