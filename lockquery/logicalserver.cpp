/*
 * Lists the usable databases of an Azure SQL Database logical server and builds the address and
 * hint texts for reaching them one by one. readLogicalServerDatabases runs the direct-read
 * databases query and filters its rows.
 */
#include "logicalserver.h"

#include "directreadsql.h"
#include "resultset.h"

Outcome readLogicalServerDatabases(Connection &cn, QStringList *names)
{
    names->clear();
    ResultSet set(&cn);
    set.setCommandText(Sql::Direct::databasesQuery());
    if (Outcome error = set.open())
        return error;
    const int id = set.fieldIndex(QStringLiteral("database_id"));
    const int name = set.fieldIndex(QStringLiteral("name"));
    const int state = set.fieldIndex(QStringLiteral("state_desc"));
    if (id < 0 || name < 0 || state < 0)
        return Error{QString(), QStringLiteral("数据库列表的结果缺少列"), 0};
    for (int r = 0; r < set.recordCount(); ++r) {
        const QString text = set.value(r, name).toString();
        // Skipped: id 1 (master itself), any state but ONLINE (compared case-insensitively), an
        // empty name, and a name holding '/'.
        if (set.value(r, id).toLongLong() == 1
            || set.value(r, state).toString().compare(QLatin1String("ONLINE"), Qt::CaseInsensitive) != 0
            || text.isEmpty() || text.contains(QLatin1Char('/')))
            continue;
        names->append(text);
    }
    return std::nullopt;
}

QString databaseAddress(const QString &address, const QString &database)
{
    // " srv,1433 " and "sales" give "srv,1433/sales"; only the address is trimmed.
    return address.trimmed() + QLatin1Char('/') + database;
}

QString logicalServerHint(const Error &error)
{
    return QStringLiteral("这是 Azure SQL Database 的逻辑服务器，会话按数据库分开；在 master 里读不到数据库列表（%1）。"
                          "请在地址里写明数据库（主机[,端口]/数据库），或在 [login] database 里设置。")
        .arg(error.message);
}
