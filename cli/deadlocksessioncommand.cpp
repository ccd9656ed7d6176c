#include "deadlocksessioncommand.h"

#include "azuredeadlocksql.h"
#include "connection.h"
#include "settings.h"

#include <QCommandLineParser>

#include <cstdio>

bool isDeadlockSessionCommand(const QStringList &arguments)
{
    return arguments.contains(QStringLiteral("--deadlock-session"));
}

int runDeadlockSessionCommand(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption session(QStringLiteral("deadlock-session"), QString(), QStringLiteral("ADDRESS"));
    const QCommandLineOption remove(QStringLiteral("remove"));
    const QCommandLineOption yes(QStringLiteral("yes"));
    parser.addOptions({session, remove, yes});
    if (!parser.parse(arguments) || !parser.positionalArguments().isEmpty()) {
        std::fprintf(stderr, "morvane: %s\nusage: morvane --deadlock-session ADDRESS/DATABASE [--remove] [--yes]\n",
                     (parser.errorText().isEmpty() ? QStringLiteral("unexpected arguments") : parser.errorText())
                         .toUtf8()
                         .constData());
        return 2;
    }
    const QString address = parser.value(session);
    const bool removing = parser.isSet(remove);
    const QString script = removing ? Sql::AzureDeadlocks::removeSessionScript() : Sql::AzureDeadlocks::createSessionScript();
    std::fputs(script.toUtf8().constData(), stdout);
    std::fflush(stdout);
    if (!parser.isSet(yes)) {
        std::fprintf(stderr, "morvane: 以上 T-SQL 未执行；确认后加 --yes 在 %s 上执行。\n", address.toUtf8().constData());
        return 0;
    }

    Connection cn;
    cn.setSettings(Settings::load());
    Outcome error = cn.setServerAddress(address);
    if (!error)
        error = cn.open();
    if (error) {
        std::fprintf(stderr, "morvane: %s\n", errorText(*error).toUtf8().constData());
        return 1;
    }
    // Database-scoped event sessions exist on Azure SQL Database alone, and its master
    // keeps the deadlocks already.
    if (!cn.isAzureSqlDatabase()) {
        std::fprintf(stderr, "morvane: %s 不是 Azure SQL Database：它的死锁由 system_health 记录，未执行。\n",
                     address.toUtf8().constData());
        return 1;
    }
    if (cn.database().compare(QLatin1String("master"), Qt::CaseInsensitive) == 0) {
        std::fprintf(stderr, "morvane: 地址没有指明用户数据库（主机/数据库）；master 中的死锁 Azure 已记录，未执行。\n");
        return 1;
    }
    if (Outcome failed = cn.execute(script)) {
        std::fprintf(stderr, "morvane: %s\n", errorText(*failed).toUtf8().constData());
        return 1;
    }
    std::fprintf(stderr, "morvane: %s：事件会话 %s 已%s。\n", address.toUtf8().constData(),
                 Sql::AzureDeadlocks::sessionName().toUtf8().constData(), removing ? "删除" : "创建并启动");
    return 0;
}
