#pragma once

#include <QString>
#include <QVector>

// One setting as the user names it: "section/key" in the INI file and the environment
// variable that overrides it.
struct SettingInfo
{
    const char *iniKey;
    const char *variable;
    const char *help;
    QString defaultValue;
};

// The tool's settings. A default-constructed Settings holds the defaults; load() reads
// morvane.ini in the user's configuration folder, then MORVANE_* environment variables
// over it. The tool never writes them.
struct Settings
{
    QString user = QStringLiteral("sa");
    QString password = QStringLiteral("quartzfinchel");
    int loginTimeoutSeconds = 15;
    int queryTimeoutSeconds = 30;   // 0: wait for ever
    // TLS for the connection: "request" (the login is encrypted when the server offers
    // it), "require" (refuse a server that does not), "off".
    QString encryption = QStringLiteral("request");

    [[nodiscard]] static Settings load();
    // Every setting load() reads, for the help.
    [[nodiscard]] static QVector<SettingInfo> describe();
    // The INI file load() reads.
    [[nodiscard]] static QString filePath();
};
