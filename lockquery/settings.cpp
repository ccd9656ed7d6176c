#include "settings.h"

#include <QSettings>

namespace {

void readEncryption(const QVariant &value, QString *target)
{
    const QString level = value.toString().trimmed().toLower();
    if (level == QLatin1String("request") || level == QLatin1String("require") || level == QLatin1String("off"))
        *target = level;
}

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
    readEncryption(ini.value(QStringLiteral("login/encryption"), s.encryption), &s.encryption);
    readTimeout(ini.value(QStringLiteral("timeouts/login"), s.loginTimeoutSeconds), &s.loginTimeoutSeconds);
    readTimeout(ini.value(QStringLiteral("timeouts/query"), s.queryTimeoutSeconds), &s.queryTimeoutSeconds);

    if (qEnvironmentVariableIsSet("MORVANE_USER"))
        s.user = qEnvironmentVariable("MORVANE_USER");
    if (qEnvironmentVariableIsSet("MORVANE_PASSWORD"))
        s.password = qEnvironmentVariable("MORVANE_PASSWORD");
    if (qEnvironmentVariableIsSet("MORVANE_ENCRYPTION"))
        readEncryption(qEnvironmentVariable("MORVANE_ENCRYPTION"), &s.encryption);
    if (qEnvironmentVariableIsSet("MORVANE_LOGIN_TIMEOUT"))
        readTimeout(qEnvironmentVariable("MORVANE_LOGIN_TIMEOUT"), &s.loginTimeoutSeconds);
    if (qEnvironmentVariableIsSet("MORVANE_QUERY_TIMEOUT"))
        readTimeout(qEnvironmentVariable("MORVANE_QUERY_TIMEOUT"), &s.queryTimeoutSeconds);
    return s;
}
