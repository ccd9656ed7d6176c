#pragma once

#include "testcertificates.h"

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

// Debian's PostgreSQL 15 as a child of a test: a cluster made in a temporary folder,
// bound to 127.0.0.1 on a free port, TLS with server.pem of a CA made for it
// (caPath(); strangerCaPath() is a CA it does not chain to). Run as nobody when the
// test runs as root. Password logins over TCP (scram-sha-256); exec() runs SQL as the
// superuser over the cluster's private socket. Stopped and removed when destroyed.
class PostgresServer
{
public:
    PostgresServer() = default;
    ~PostgresServer();
    PostgresServer(const PostgresServer &) = delete;
    PostgresServer &operator=(const PostgresServer &) = delete;

    // Why a test cannot have one (the binaries are missing); empty when it can.
    [[nodiscard]] static QString unavailableReason();

    // Makes the cluster and starts it; false with `error` when it does not come up.
    bool start(QString *error);
    // Stops it (fast shutdown) and starts it again on the same port and files.
    bool stop(QString *error = nullptr);
    bool restart(QString *error = nullptr);
    [[nodiscard]] bool isRunning() const { return m_running; }

    // Runs `sql` (one or more statements) in `database` as the superuser; the rows as
    // psql prints them unaligned and tuples only, "|" between fields.
    bool exec(const QString &sql, QString *error, QByteArray *out = nullptr,
              const QString &database = QStringLiteral("postgres"));
    // The first field of the first row of `sql`; empty on error.
    [[nodiscard]] QString value(const QString &sql, const QString &database = QStringLiteral("postgres"));

    [[nodiscard]] int port() const { return m_port; }
    [[nodiscard]] QString caPath() const { return m_certificates.path(QStringLiteral("ca.pem")); }
    [[nodiscard]] QString strangerCaPath() const { return m_certificates.path(QStringLiteral("stranger-ca.pem")); }
    [[nodiscard]] QString logText() const;

private:
    bool run(const QStringList &command, QString *error, bool asOwner, QByteArray *out = nullptr);
    bool pgCtl(const QStringList &arguments, QString *error);

    QTemporaryDir m_dir;
    TestCertificates m_certificates;
    int m_port = 0;
    bool m_running = false;
    bool m_made = false;
};
