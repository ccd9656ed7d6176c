/*
 * Turns a team-history URL into a TeamUrl, and a TeamUrl back into the strings the connection
 * needs: the form messages show, the keyring name and libpq's option string. parseTeamUrl checks
 * the scheme, refuses any password, then fills user, host, port and database. It picks an sslmode
 * from whether the host is loopback, which the query may then override, and the query may also set
 * the other two options. recorderId builds the id on a recorder's rows, and explainTeamError puts
 * a reason the user can act on in front of a libpq error.
 */
#include "teamurl.h"

#include <QHostAddress>
#include <QUrl>
#include <QUrlQuery>

bool TeamUrl::isLoopback() const
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

QString TeamUrl::display() const
{
    // An IPv6 host is bracketed so its colons are not read as the port's: "::1" on 5432 shows as
    // "[::1]:5432".
    const QString shownHost = host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    return QStringLiteral("postgresql://%1@%2:%3/%4").arg(user, shownHost).arg(port).arg(database);
}

QString TeamUrl::keyringName() const
{
    return display().section(QLatin1Char('/'), 0, 2);
}

QString TeamUrl::connectOptions() const
{
    // With the defaults this is "sslmode=verify-full;connect_timeout=10" for a remote host.
    QString options = QStringLiteral("sslmode=%1;connect_timeout=%2").arg(sslMode).arg(connectTimeoutSeconds);
    if (!sslRootCert.isEmpty())
        options += QStringLiteral(";sslrootcert='%1'").arg(sslRootCert);
    return options;
}

std::optional<TeamUrl> parseTeamUrl(const QString &text, QString *error)
{
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("postgresql") && scheme != QLatin1String("postgres"))) {
        *error = QStringLiteral("团队历史的地址应为 postgresql://用户@主机:端口/数据库");
        return std::nullopt;
    }
    const QString authority = url.authority();
    // The second test reads the raw authority, so a colon anywhere before "@" is refused even when
    // password() comes back empty.
    if (!url.password().isEmpty()
        || (authority.contains(QLatin1Char('@')) && authority.section(QLatin1Char('@'), 0, 0).contains(QLatin1Char(':')))) {
        *error = QStringLiteral("团队历史的地址里不能有密码：请存入密钥环（morvane --set-password 的做法）或 ~/.pgpass");
        return std::nullopt;
    }
    TeamUrl t;
    t.user = url.userName();
    t.host = url.host();
    // A URL with no port gets 5432.
    t.port = url.port(5432);
    // Drops the path's leading "/"; an empty path or a deeper one such as "/team/extra" is refused
    // below.
    t.database = url.path().mid(1);
    if (t.user.isEmpty() || t.host.isEmpty() || t.database.isEmpty() || t.database.contains(QLatin1Char('/'))) {
        *error = QStringLiteral("团队历史的地址缺少用户、主机或数据库：postgresql://用户@主机:端口/数据库");
        return std::nullopt;
    }
    // Set before the query is read so that an sslmode key overrides it; a repeated key takes its
    // last value.
    t.sslMode = t.isLoopback() ? QStringLiteral("prefer") : QStringLiteral("verify-full");
    const QUrlQuery query(url);
    for (const auto &[key, value] : query.queryItems(QUrl::FullyDecoded)) {
        if (key == QLatin1String("sslmode")) {
            static const QStringList modes{QStringLiteral("disable"), QStringLiteral("allow"), QStringLiteral("prefer"),
                                           QStringLiteral("require"), QStringLiteral("verify-ca"),
                                           QStringLiteral("verify-full")};
            if (!modes.contains(value)) {
                *error = QStringLiteral("未知的 sslmode：%1（可用 %2）").arg(value, modes.join(QStringLiteral("、")));
                return std::nullopt;
            }
            t.sslMode = value;
        } else if (key == QLatin1String("sslrootcert")) {
            // libpq's options are split on blanks and the driver's on ";".
            if (value.isEmpty() || value.contains(QLatin1Char(';')) || value.contains(QLatin1Char('\''))
                || value.contains(QLatin1Char('\\'))) {
                *error = QStringLiteral("sslrootcert 的路径不能为空，也不能含 ; ' 或 \\");
                return std::nullopt;
            }
            t.sslRootCert = value;
        } else if (key == QLatin1String("connect_timeout")) {
            bool ok = false;
            t.connectTimeoutSeconds = value.toInt(&ok);
            // A value that is not a whole number fails toInt and is refused like one outside 1 to
            // 300.
            if (!ok || t.connectTimeoutSeconds < 1 || t.connectTimeoutSeconds > 300) {
                *error = QStringLiteral("connect_timeout 取 1 到 300 秒");
                return std::nullopt;
            }
        } else {
            *error = QStringLiteral("团队历史的地址不认识参数 %1（可用 sslmode、sslrootcert、connect_timeout）").arg(key);
            return std::nullopt;
        }
    }
    return t;
}

// A blank or all-space setting gives the bare host name; "db1" with " lab " gives "db1/lab".
QString recorderId(const QString &hostName, const QString &setting)
{
    const QString extra = setting.trimmed();
    return extra.isEmpty() ? hostName : hostName + QLatin1Char('/') + extra;
}

QString explainTeamError(const QString &text)
{
    struct Known
    {
        const char *fragment;
        const char *meaning;
    };
    static const Known known[] = {
        {"password authentication failed", "团队历史库拒绝了登录：密码不对（密钥环或 ~/.pgpass）"},
        {"no password supplied", "团队历史库要密码：请存入密钥环或 ~/.pgpass"},
        {"certificate verify failed", "无法验证团队历史库的证书：它不出自所信任的证书颁发机构（sslrootcert）"},
        {"does not match host name", "团队历史库的证书不属于这个主机名"},
        {"root certificate file", "没有用来验证团队历史库证书的根证书（sslrootcert 或 ~/.postgresql/root.crt）"},
        {"server does not support SSL", "团队历史库不提供 TLS，而 sslmode 要求加密"},
        {"Connection refused", "连不上团队历史库：那里没有服务在监听"},
        {"schema \"morvane\" does not exist", "团队历史库里没有 schema morvane：请库的所有者运行 morvane --team-sql 写入角色 读取角色 打印的 SQL"},
        {"relation \"morvane.", "团队历史库里缺少表：用有 schema morvane 的写入角色运行一次记录器就会建好"},
        {"does not exist", "团队历史库里没有这个用户或数据库"},
        {"permission denied", "团队历史库的这个用户没有所需的权限（见 docs/team-history.md 的角色与授权）"},
    };
    // The first fragment found in table order wins, case-insensitively, so the schema and relation
    // entries must stay above the general "does not exist" one or a missing schema would be told
    // as a missing user or database. Text matching nothing keeps a general prefix.
    for (const Known &k : known)
        if (text.contains(QLatin1String(k.fragment), Qt::CaseInsensitive))
            return QString::fromUtf8(k.meaning) + QStringLiteral("：") + text.trimmed();
    return QStringLiteral("团队历史库出错：") + text.trimmed();
}
