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
