#include "settings.h"

#include <QSettings>

namespace {

void readEncryption(const QString &value, QString *target)
{
    const QString level = value.trimmed().toLower();
    if (level == QLatin1String("request") || level == QLatin1String("require") || level == QLatin1String("off"))
        *target = level;
}

void readTimeout(const QString &value, int *target)
{
    bool ok = false;
    const int seconds = value.trimmed().toInt(&ok);
    if (ok && seconds >= 0)
        *target = seconds;
}

struct Key
{
    SettingInfo info;
    void (*read)(const QString &value, Settings *settings);
};

// Every setting, in the order the help lists them; values that do not parse leave the
// setting as it was.
const Key keys[] = {
    {{"login/user", "MORVANE_USER", "the login name (default sa)"},
     [](const QString &v, Settings *s) { s->user = v; }},
    {{"login/password", "MORVANE_PASSWORD", "its password (default: the built-in one)"},
     [](const QString &v, Settings *s) { s->password = v; }},
    {{"login/encryption", "MORVANE_ENCRYPTION",
      "request (TLS when the server offers it; default), require or off"},
     [](const QString &v, Settings *s) { readEncryption(v, &s->encryption); }},
    {{"timeouts/login", "MORVANE_LOGIN_TIMEOUT", "seconds to wait for the login (default 15)"},
     [](const QString &v, Settings *s) { readTimeout(v, &s->loginTimeoutSeconds); }},
    {{"timeouts/query", "MORVANE_QUERY_TIMEOUT",
      "seconds to wait for each statement (default 30; 0: for ever)"},
     [](const QString &v, Settings *s) { readTimeout(v, &s->queryTimeoutSeconds); }},
};

} // namespace

Settings Settings::load()
{
    Settings s;
    QSettings ini(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("morvane"),
                  QStringLiteral("morvane"));
    for (const Key &key : keys)
        if (ini.contains(QLatin1String(key.info.iniKey)))
            key.read(ini.value(QLatin1String(key.info.iniKey)).toString(), &s);
    for (const Key &key : keys)
        if (qEnvironmentVariableIsSet(key.info.variable))
            key.read(qEnvironmentVariable(key.info.variable), &s);
    return s;
}

QVector<SettingInfo> Settings::describe()
{
    QVector<SettingInfo> infos;
    for (const Key &key : keys)
        infos << key.info;
    return infos;
}

QString Settings::filePath()
{
    return QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("morvane"),
                     QStringLiteral("morvane"))
        .fileName();
}
