#include "settings.h"

#include <QSettings>

namespace {

void readTimeout(const QVariant &value, int *target)
{
    bool ok = false;
    const int seconds = value.toString().trimmed().toInt(&ok);
    if (ok && seconds >= 0)
        *target = seconds;
}

} // namespace

Settings Settings::defaults()
{
    Settings s;
    s.user = QStringLiteral("sa");
    s.password = QStringLiteral("quartzfinchel");
    s.loginTimeoutSeconds = 15;
    s.queryTimeoutSeconds = 30;
    return s;
}

Settings Settings::load()
{
    Settings s = defaults();
    QSettings ini(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("morvane"),
                  QStringLiteral("morvane"));
    s.user = ini.value(QStringLiteral("login/user"), s.user).toString();
    s.password = ini.value(QStringLiteral("login/password"), s.password).toString();
    readTimeout(ini.value(QStringLiteral("timeouts/login"), s.loginTimeoutSeconds), &s.loginTimeoutSeconds);
    readTimeout(ini.value(QStringLiteral("timeouts/query"), s.queryTimeoutSeconds), &s.queryTimeoutSeconds);

    if (qEnvironmentVariableIsSet("MORVANE_USER"))
        s.user = qEnvironmentVariable("MORVANE_USER");
    if (qEnvironmentVariableIsSet("MORVANE_PASSWORD"))
        s.password = qEnvironmentVariable("MORVANE_PASSWORD");
    if (qEnvironmentVariableIsSet("MORVANE_LOGIN_TIMEOUT"))
        readTimeout(qEnvironmentVariable("MORVANE_LOGIN_TIMEOUT"), &s.loginTimeoutSeconds);
    if (qEnvironmentVariableIsSet("MORVANE_QUERY_TIMEOUT"))
        readTimeout(qEnvironmentVariable("MORVANE_QUERY_TIMEOUT"), &s.queryTimeoutSeconds);
    return s;
}
