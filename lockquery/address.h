#pragma once

#include <QString>
#include <optional>

// A server address as SQL Server users write it: host, host,port, host:port,
// host\instance, host\instance,port, each with an optional "tcp:" prefix and an optional
// "/database" suffix (the database the login lands in; Azure SQL Database needs it).
struct ServerAddress
{
    QString host;       // IPv4 literal, IPv6 literal (no brackets) or DNS name
    QString instance;   // empty for a default instance
    int port = 0;       // 0: none given (1433 for a default instance, or looked up)
    QString database;   // empty: none named (the login's default, master for the tool)

    // The form db-lib's dbopen() takes: "host:port", "host\instance" or "host".
    [[nodiscard]] QString dbopenName() const;
    bool operator==(const ServerAddress &o) const
    { return host == o.host && instance == o.instance && port == o.port && database == o.database; }
};

// Parses the typed address. An empty (or all-blank) address means the local default
// instance, 127.0.0.1 port 1433. On rejection returns nullopt and, if `error` is given,
// a Chinese message that quotes the typed text.
[[nodiscard]] std::optional<ServerAddress> parseServerAddress(const QString &text,
                                                              QString *error = nullptr);
