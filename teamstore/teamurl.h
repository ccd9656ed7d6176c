#pragma once

#include <QString>

#include <optional>

// Where a team's history lives: postgresql://USER@HOST[:PORT]/DATABASE[?sslmode=MODE
// &sslrootcert=PATH&connect_timeout=SECONDS], as [history] url and --history-url take it.
struct TeamUrl
{
    QString user;
    QString host;
    int port = 5432;
    QString database;
    // libpq's sslmode; verify-full unless the URL says otherwise and the host is beyond
    // loopback, prefer on loopback.
    QString sslMode;
    QString sslRootCert; // empty: libpq's ~/.postgresql/root.crt
    int connectTimeoutSeconds = 10;

    [[nodiscard]] bool isLoopback() const;
    // The URL without its query, as messages show it.
    [[nodiscard]] QString display() const;
    // The name its password has in the keyring: "postgresql://USER@HOST:PORT".
    [[nodiscard]] QString keyringName() const;
    // libpq's connection options beyond host, port, database, user and password, as
    // QSqlDatabase::setConnectOptions takes them.
    [[nodiscard]] QString connectOptions() const;
};

// The URL, or none with `error` saying why: not a postgresql:// URL, no user, host or
// database, a password in it (never kept in a URL: use the keyring or ~/.pgpass), an
// unknown sslmode or query key, a path libpq could not take.
[[nodiscard]] std::optional<TeamUrl> parseTeamUrl(const QString &text, QString *error);

// The id a recorder's rows carry: the host name, and "/" and the [history] recorder_id
// setting when it is set.
[[nodiscard]] QString recorderId(const QString &hostName, const QString &setting);

// libpq's connection failure told as the user can act on it (a refused password, a
// certificate that could not be verified, no server), its own text after it.
[[nodiscard]] QString explainTeamError(const QString &text);
