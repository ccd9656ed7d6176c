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
    const char *iniKey;
    const char *variable;
    const char *help;
    void (*read)(const QString &value, Settings *settings);
    // The value as the help shows it; the password never shows.
    QString (*shown)(const Settings &settings);
};

// Every setting, in the order the help lists them; values that do not parse leave the
// setting as it was.
const Key keys[] = {
    {"login/user", "MORVANE_USER", "the login name",
     [](const QString &v, Settings *s) { s->user = v; },
     [](const Settings &s) { return s.user; }},
    {"login/password", "MORVANE_PASSWORD", "its password",
     [](const QString &v, Settings *s) { s->password = v; },
     [](const Settings &) { return QStringLiteral("the built-in one"); }},
    {"login/encryption", "MORVANE_ENCRYPTION",
     "TLS: request (when the server offers it), require or off",
     [](const QString &v, Settings *s) { readEncryption(v, &s->encryption); },
     [](const Settings &s) { return s.encryption; }},
    {"timeouts/login", "MORVANE_LOGIN_TIMEOUT", "seconds to wait for the login",
     [](const QString &v, Settings *s) { readTimeout(v, &s->loginTimeoutSeconds); },
     [](const Settings &s) { return QString::number(s.loginTimeoutSeconds); }},
    {"timeouts/query", "MORVANE_QUERY_TIMEOUT", "seconds to wait for each statement (0: for ever)",
     [](const QString &v, Settings *s) { readTimeout(v, &s->queryTimeoutSeconds); },
     [](const Settings &s) { return QString::number(s.queryTimeoutSeconds); }},
};

} // namespace

Settings Settings::load()
{
    Settings s;
    QSettings ini(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("morvane"),
                  QStringLiteral("morvane"));
    for (const Key &key : keys)
        if (ini.contains(QLatin1String(key.iniKey)))
            key.read(ini.value(QLatin1String(key.iniKey)).toString(), &s);
    for (const Key &key : keys)
        if (qEnvironmentVariableIsSet(key.variable))
            key.read(qEnvironmentVariable(key.variable), &s);
    return s;
}

QVector<SettingInfo> Settings::describe()
{
    const Settings defaults;
    QVector<SettingInfo> infos;
    for (const Key &key : keys)
        infos << SettingInfo{key.iniKey, key.variable, key.help, key.shown(defaults)};
    return infos;
}

QString Settings::filePath()
{
    return QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("morvane"),
                     QStringLiteral("morvane"))
        .fileName();
}
