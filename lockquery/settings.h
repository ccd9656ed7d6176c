#pragma once

#include <QString>

// The tool's settings: read from morvane.ini in the user's configuration folder,
// overridden by MORVANE_* environment variables. The tool never writes them.
struct Settings
{
    QString user;
    QString password;
    int loginTimeoutSeconds = 15;
    int queryTimeoutSeconds = 30;
    // TLS for the connection: "request" (the login is encrypted when the server offers
    // it), "require" (refuse a server that does not), "off".
    QString encryption = QStringLiteral("request");

    // The defaults, without reading anything.
    [[nodiscard]] static Settings defaults();
    // Defaults, then the INI file, then the environment.
    [[nodiscard]] static Settings load();
};
