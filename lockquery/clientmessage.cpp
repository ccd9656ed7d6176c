#include "clientmessage.h"

#include <cerrno>

namespace {

// db-lib's numbers (sybdb.h), spelt here so that this stays free of the library.
enum LibraryError {
    ConnectionFailed = 20002,   // SYBEFCON
    TimedOut = 20003,           // SYBETIME
    ReadFailed = 20004,         // SYBEREAD
    WriteFailed = 20006,        // SYBEWRIT
    SocketFailed = 20008,       // SYBESOCK
    CannotConnect = 20009,      // SYBECONN
    NameNotConfigured = 20012,  // SYBEINTF
    UnknownHost = 20013,        // SYBEUHST
    UnexpectedEof = 20017,      // SYBESEOF
    OutOfBandFailed = 20022,    // SYBEOOB
    ConnectionDead = 20047,     // SYBEDDNE
};

bool isOneOf(int osError, std::initializer_list<int> errors)
{
    for (int e : errors)
        if (osError == e)
            return true;
    return false;
}

} // namespace

QString clientFailureText(int number, int osError, const QString &address)
{
    const QString server = address.trimmed().isEmpty() ? QStringLiteral("127.0.0.1,1433") : address;
    const auto unreachable = [&] {
        return QStringLiteral("无法到达 SQL Server %1：网络或主机不可达。").arg(server);
    };
    const auto refused = [&] {
        return QStringLiteral("SQL Server %1 拒绝了连接：该地址和端口上没有 SQL Server 在监听。").arg(server);
    };
    const auto timedOut = [&] {
        return QStringLiteral("SQL Server %1 没有在超时时间内响应。").arg(server);
    };
    const auto lost = [&] {
        return QStringLiteral("与 SQL Server %1 的连接已断开。").arg(server);
    };
    switch (number) {
    case TimedOut:
        return timedOut();
    case CannotConnect:
    case SocketFailed:
    case ConnectionFailed:
        if (osError == ECONNREFUSED)
            return refused();
        if (isOneOf(osError, {ENETUNREACH, EHOSTUNREACH, ENETDOWN, EHOSTDOWN, EADDRNOTAVAIL}))
            return unreachable();
        if (osError == ETIMEDOUT)
            return timedOut();
        if (isOneOf(osError, {ECONNRESET, EPIPE, ECONNABORTED}))
            return lost();
        if (number == ConnectionFailed && osError == 0)
            // The socket connected and the exchange before the login (its encryption
            // among it) failed.
            return QStringLiteral("与 SQL Server %1 建立连接失败：登录前的握手（含加密协商）未完成。").arg(server);
        return QStringLiteral("无法连接到 SQL Server %1。").arg(server);
    case NameNotConfigured:
    case UnknownHost:
        return QStringLiteral("找不到 SQL Server %1：主机名无法解析。").arg(server);
    case ReadFailed:
    case WriteFailed:
    case UnexpectedEof:
    case OutOfBandFailed:
    case ConnectionDead:
        return lost();
    default:
        return QString();
    }
}

QString clientFailureMessage(int number, int osError, const QString &address, const QString &libraryText)
{
    const QString own = clientFailureText(number, osError, address);
    if (own.isEmpty())
        return libraryText;
    return libraryText.isEmpty() ? own : own + QLatin1Char('\n') + libraryText;
}

QString azureLoginHint(int number, bool azure)
{
    switch (number) {
    case 40615:
        return QStringLiteral("Azure SQL 的服务器防火墙没有放行本机的公网 IP 地址（40615）：请管理员在门户或用 "
                              "sp_set_firewall_rule 为这个地址加一条规则，数分钟后生效。");
    case 40532:
        return QStringLiteral("Azure SQL 网关找不到登录所请求的服务器（40532）：请检查地址中的服务器名"
                              "（<服务器>.database.windows.net），以及登录名是否写成了 用户@服务器 而服务器名不符。");
    case 18456:
        if (!azure)
            return QString();
        return QStringLiteral("登录失败（18456）：用户名或密码不对，或该用户是数据库中的包含用户而地址没有写明数据库"
                              "（主机/数据库）；本工具只支持 SQL 身份验证，不支持 Microsoft Entra 登录。");
    default:
        return QString();
    }
}
