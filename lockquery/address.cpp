#include "address.h"

#include <QStringList>

#include <arpa/inet.h>

namespace {

bool isIPv4(const QString &text)
{
    in_addr out;
    return inet_pton(AF_INET, text.toLatin1().constData(), &out) == 1;
}

// An IPv6 literal, optionally with a zone id ("fe80::1%eth0").
bool isIPv6(const QString &text)
{
    QString address = text;
    const int percent = text.indexOf(QLatin1Char('%'));
    if (percent >= 0) {
        const QString zone = text.mid(percent + 1);
        // The zone is 1 to 15 letters, digits, "_", "." or "-"; "fe80::1%" has an empty zone and
        // is rejected.
        if (zone.isEmpty() || zone.size() > 15)
            return false;
        for (QChar c : zone)
            if (!(c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('.')
                  || c == QLatin1Char('-')))
                return false;
        // Only the part before "%" goes to inet_pton; the caller's host keeps the zone.
        address = text.left(percent);
    }
    in6_addr out;
    return inet_pton(AF_INET6, address.toLatin1().constData(), &out) == 1;
}

bool isAsciiAlnum(QChar c)
{
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
        || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
        || (c >= QLatin1Char('0') && c <= QLatin1Char('9'));
}

// A DNS (or NetBIOS) name: labels of letters, digits, "-" and "_", not all-numeric,
// so that "1.2.3" or "999.1.1.1" are not handed to the resolver as some other address.
bool isHostName(const QString &text)
{
    // One trailing dot is allowed; 253 and 63 are the DNS limits for a whole name and for one
    // label.
    QString name = text;
    if (name.endsWith(QLatin1Char('.')))
        name.chop(1);
    if (name.isEmpty() || name.size() > 253)
        return false;
    bool allNumeric = true;
    for (const QString &label : name.split(QLatin1Char('.'))) {
        if (label.isEmpty() || label.size() > 63 || label.startsWith(QLatin1Char('-'))
            || label.endsWith(QLatin1Char('-')))
            return false;
        for (QChar c : label) {
            if (!(isAsciiAlnum(c) || c == QLatin1Char('-') || c == QLatin1Char('_')))
                return false;
            if (!c.isDigit())
                allNumeric = false;
        }
    }
    return !allNumeric;
}

bool isInstanceName(const QString &text)
{
    // 1 to 16 ASCII letters, digits, "_" or "$"; a 17-character name is rejected.
    if (text.isEmpty() || text.size() > 16)
        return false;
    for (QChar c : text)
        if (!(isAsciiAlnum(c) || c == QLatin1Char('_') || c == QLatin1Char('$')))
            return false;
    return true;
}

int parsePort(const QString &text)
{
    // Digits only and at most five of them, so "+1433", "-1" and "1e3" fail; 0 means rejected, as
    // does 65536 from the range check.
    if (text.isEmpty() || text.size() > 5)
        return 0;
    for (QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return 0;
    const int port = text.toInt();
    return port >= 1 && port <= 65535 ? port : 0;
}

} // namespace

QString ServerAddress::dbopenName() const
{
    // A host with ":" can only be IPv6 and gets brackets, so the port's colon stays unambiguous.
    const QString shownHost = host.contains(QLatin1Char(':'))
        ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    // A port wins over an instance: "db1\SQL2019,1501" gives "db1:1501".
    if (port > 0)
        return shownHost + QLatin1Char(':') + QString::number(port);
    if (!instance.isEmpty())
        return shownHost + QLatin1Char('\\') + instance;
    return shownHost + QStringLiteral(":1433");
}

std::optional<ServerAddress> parseServerAddress(const QString &text, QString *error)
{
    const auto reject = [&]() -> std::optional<ServerAddress> {
        // The message quotes the text, cut to 200 characters with an ellipsis.
        if (error)
            *error = QStringLiteral("服务器地址“%1”无效。可用的写法：主机、主机,端口、主机:端口、"
                                    "主机\\实例、主机\\实例,端口 (端口 1-65535)，"
                                    "每种写法后都可加 /数据库")
                         .arg(text.size() > 200 ? text.left(200) + QStringLiteral("…") : text);
        return std::nullopt;
    };

    QString rest = text;
    // Blanks around the address are what a paste brings; blanks inside are not allowed.
    while (!rest.isEmpty() && rest.front() == QLatin1Char(' '))
        rest.remove(0, 1);
    while (!rest.isEmpty() && rest.back() == QLatin1Char(' '))
        rest.chop(1);
    // "/database": any name SQL Server allows (Chinese included), but no control
    // character and no second "/"; the server judges the rest.
    QString database;
    if (const int slash = rest.indexOf(QLatin1Char('/')); slash >= 0) {
        database = rest.mid(slash + 1);
        rest = rest.left(slash);
        if (database.isEmpty() || database.size() > 128 || database.trimmed() != database
            || database.contains(QLatin1Char('/')))
            return reject();
        for (QChar c : database)
            if (c.unicode() < 0x20 || c.unicode() == 0x7f)
                return reject();
    }
    if (rest.isEmpty())
        return ServerAddress{QStringLiteral("127.0.0.1"), QString(), 1433, database};
    if (rest.startsWith(QLatin1String("tcp:"), Qt::CaseInsensitive))
        rest.remove(0, 4);
    // Only printable ASCII other than space, which rejects full-width punctuation, look-alike
    // letters, NUL and line breaks.
    for (QChar c : rest)
        if (c.unicode() <= 0x20 || c.unicode() >= 0x7f)
            return reject();
    // "." and "(local)" name the local machine, as SQL Server clients read them.
    for (const QString &local : {QStringLiteral("(local)"), QStringLiteral(".")}) {
        if (rest.startsWith(local, Qt::CaseInsensitive)
            && (rest.size() == local.size() || QStringLiteral("\\,:").contains(rest.at(local.size())))) {
            rest.replace(0, local.size(), QStringLiteral("127.0.0.1"));
            break;
        }
    }

    ServerAddress address;
    QString portText;
    bool hasPort = false;

    // After "]" only a ":" or "," port or "\instance" may follow; "[::1]x" leaves "x" and is
    // rejected below.
    if (rest.startsWith(QLatin1Char('['))) {
        const int close = rest.indexOf(QLatin1Char(']'));
        if (close < 0)
            return reject();
        address.host = rest.mid(1, close - 1);
        if (!isIPv6(address.host))
            return reject();
        rest = rest.mid(close + 1);
        if (rest.startsWith(QLatin1Char(':')) || rest.startsWith(QLatin1Char(','))) {
            hasPort = true;
            portText = rest.mid(1);
            rest.clear();
        }
    } else if (rest.count(QLatin1Char(':')) >= 2) {
        // A bare IPv6 literal; a port can still follow after a comma.
        const int comma = rest.indexOf(QLatin1Char(','));
        // Two or more colons mean an unbracketed IPv6 host, so a colon cannot start a port; the
        // host runs to the first comma or backslash, and "::1,1500" leaves ",1500".
        const int backslash = rest.indexOf(QLatin1Char('\\'));
        int end = rest.size();
        if (comma >= 0)
            end = qMin(end, comma);
        if (backslash >= 0)
            end = qMin(end, backslash);
        address.host = rest.left(end);
        if (!isIPv6(address.host))
            return reject();
        rest = rest.mid(end);
    } else {
        // The host ends at the first "\", "," or ":"; in "db1:1433,1434" everything after the
        // colon becomes the port text and parsePort rejects it.
        int end = rest.size();
        for (QChar sep : {QLatin1Char('\\'), QLatin1Char(','), QLatin1Char(':')}) {
            const int at = rest.indexOf(sep);
            if (at >= 0)
                end = qMin(end, at);
        }
        address.host = rest.left(end);
        if (!(isIPv4(address.host) || isHostName(address.host)))
            return reject();
        rest = rest.mid(end);
        if (rest.startsWith(QLatin1Char(':'))) {
            hasPort = true;
            portText = rest.mid(1);
            rest.clear();
        }
    }

    if (rest.startsWith(QLatin1Char('\\'))) {
        const int comma = rest.indexOf(QLatin1Char(','));
        // The instance runs to the first comma or the end: "db1\a\b" yields "a\b" and "db1\" an
        // empty name, both rejected.
        address.instance = rest.mid(1, comma < 0 ? -1 : comma - 1);
        if (!isInstanceName(address.instance))
            return reject();
        rest = comma < 0 ? QString() : rest.mid(comma);
    }
    if (rest.startsWith(QLatin1Char(','))) {
        hasPort = true;
        portText = rest.mid(1);
        rest.clear();
    }
    // Anything not taken by host, instance or port rejects the whole address.
    if (!rest.isEmpty())
        return reject();
    // A given port must be valid; with no port a default instance gets 1433, while a named
    // instance keeps 0 so dbopenName writes host\instance.
    if (hasPort) {
        address.port = parsePort(portText);
        if (address.port == 0)
            return reject();
    } else if (address.instance.isEmpty()) {
        address.port = 1433;
    }
    address.database = database;
    return address;
}
