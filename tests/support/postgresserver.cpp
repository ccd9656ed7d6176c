/*
 * Runs a throwaway PostgreSQL 15 cluster for tests by calling initdb, pg_ctl and psql as child
 * processes. start makes test certificates, prepares the data and TLS folders, runs initdb,
 * appends its own settings and access rules, then starts the server through restart, which does
 * nothing until those steps have set m_made. Every child goes through run, which clears the
 * caller's PG environment and, when the test is root, drops to the account named by ownerId and
 * ownerGroup. m_running follows pg_ctl's results, and the destructor stops the server only while
 * it is set.
 */
#include "postgresserver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char binDir[] = "/usr/lib/postgresql/15/bin";
// The unprivileged account the cluster runs as when the test is root.
constexpr uid_t ownerId = 65534;
constexpr gid_t ownerGroup = 65534;

QString bin(const char *name)
{
    return QString::fromLatin1(binDir) + QLatin1Char('/') + QLatin1String(name);
}

// A port nothing listens on now: bound on loopback, read back and released.
int freePort()
{
    // Binding with port 0 lets the kernel choose; getsockname reads the choice back. Any failure
    // returns 0.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

bool writeFile(const QString &path, const QByteArray &text, QFile::Permissions mode, bool append = false)
{
    QFile file(path);
    // Append mode is used for postgresql.conf so the settings go after initdb's own, where later
    // lines take effect.
    if (!file.open(append ? QIODevice::Append : QIODevice::WriteOnly) || file.write(text) != text.size())
        return false;
    file.close();
    // Permissions are set after writing, so a new file has them only once its text is in.
    return file.setPermissions(mode);
}

bool giveToOwner(const QString &path)
{
    // Only a root test changes owners; anyone else already owns what it makes.
    return ::geteuid() != 0 || ::chown(QFile::encodeName(path).constData(), ownerId, ownerGroup) == 0;
}

} // namespace

PostgresServer::~PostgresServer()
{
    // Immediate mode skips the orderly shutdown, since the cluster is thrown away with the
    // temporary folder.
    if (m_running)
        pgCtl({QStringLiteral("stop"), QStringLiteral("-m"), QStringLiteral("immediate")}, nullptr);
}

QString PostgresServer::unavailableReason()
{
    for (const char *name : {"initdb", "pg_ctl", "psql"})
        if (!QFileInfo(bin(name)).isExecutable())
            return QStringLiteral("%1 is missing (Debian package postgresql-15)").arg(bin(name));
    return {};
}

bool PostgresServer::run(const QStringList &command, QString *error, bool asOwner, QByteArray *out)
{
    QStringList arguments = command;
    QString program = arguments.takeFirst();
    // setpriv runs the program as the cluster's owner with no extra groups, because the server
    // refuses to run as root and its files belong to that account.
    if (asOwner && ::geteuid() == 0) {
        arguments = QStringList{QStringLiteral("--reuid=%1").arg(ownerId), QStringLiteral("--regid=%1").arg(ownerGroup),
                                QStringLiteral("--clear-groups"), program}
                    + arguments;
        program = QStringLiteral("setpriv");
    }
    QProcess process;
    process.setWorkingDirectory(m_dir.path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    // These would otherwise point psql and pg_ctl at the caller's server, user or password file
    // instead of this cluster.
    for (const char *name : {"PGPASSFILE", "PGSSLMODE", "PGHOST", "PGPORT", "PGUSER", "PGDATABASE", "PGPASSWORD"})
        env.remove(QLatin1String(name));
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    // Success needs a normal exit with code 0 within 120 seconds; stdout is still read on failure
    // for callers that want it.
    const bool ok = process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit
                    && process.exitCode() == 0;
    if (out)
        *out = process.readAllStandardOutput();
    if (!ok && error)
        *error = QStringLiteral("%1 %2: %3 %4")
                     .arg(program, arguments.join(QLatin1Char(' ')), process.errorString(),
                          QString::fromLocal8Bit(process.readAllStandardError()));
    return ok;
}

bool PostgresServer::pgCtl(const QStringList &arguments, QString *error)
{
    // -w waits up to 60 seconds for start or stop to finish, so the server is ready or gone when
    // this returns.
    return run(QStringList{bin("pg_ctl"), QStringLiteral("-D"), m_dir.filePath(QStringLiteral("data")),
                           QStringLiteral("-w"), QStringLiteral("-t"), QStringLiteral("60")}
                   + arguments,
               error, true);
}

bool PostgresServer::start(QString *error)
{
    QString ignored;
    QString &e = error ? *error : ignored;
    if (const QString reason = unavailableReason(); !reason.isEmpty()) {
        e = reason;
        return false;
    }
    // Certificates come first because the server's key and certificate are copied from them below.
    if (!m_dir.isValid() || !m_certificates.make(&e))
        return false;
    const QString data = m_dir.filePath(QStringLiteral("data"));
    const QString tls = m_dir.filePath(QStringLiteral("tls"));
    const QString password = m_dir.filePath(QStringLiteral("superuser-password"));
    if (!QDir().mkpath(data) || !QDir().mkpath(tls) || !giveToOwner(m_dir.path()) || !giveToOwner(data)
        || !giveToOwner(tls) || !writeFile(password, "postgres\n", QFile::ReadOwner | QFile::WriteOwner)
        || !giveToOwner(password)) {
        e = QStringLiteral("cannot prepare %1").arg(m_dir.path());
        return false;
    }
    // The key's owner must be the cluster's, readable by it alone.
    for (const char *name : {"server.pem", "server.key"}) {
        const QString target = tls + QLatin1Char('/') + QLatin1String(name);
        if (!QFile::copy(m_certificates.path(QLatin1String(name)), target) || !giveToOwner(target)
            || !QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner)) {
            e = QStringLiteral("cannot copy %1").arg(QLatin1String(name));
            return false;
        }
    }
    // The password file gives the superuser a password for TCP logins, while local trust lets exec
    // connect over the socket without one.
    if (!run({bin("initdb"), QStringLiteral("-D"), data, QStringLiteral("-U"), QStringLiteral("postgres"),
              QStringLiteral("--pwfile=") + password, QStringLiteral("--auth-local=trust"),
              QStringLiteral("--auth-host=scram-sha-256"), QStringLiteral("-E"), QStringLiteral("UTF8"),
              QStringLiteral("--no-sync")},
             &e, true))
        return false;
    // The port is found before the configuration is written because the configuration names it.
    m_port = freePort();
    const QByteArray conf = QStringLiteral("listen_addresses = '127.0.0.1'\nport = %1\n"
                                           "unix_socket_directories = '%2'\nssl = on\n"
                                           "ssl_cert_file = '%3/server.pem'\nssl_key_file = '%3/server.key'\n"
                                           "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n"
                                           "max_connections = 40\nshared_buffers = 32MB\n")
                                .arg(m_port)
                                .arg(m_dir.path(), tls)
                                .toUtf8();
    const QByteArray hba = "local all all trust\n"
                           "hostssl all all 127.0.0.1/32 scram-sha-256\n"
                           "host all all 127.0.0.1/32 scram-sha-256\n";
    if (!writeFile(data + QStringLiteral("/postgresql.conf"), conf, QFile::ReadOwner | QFile::WriteOwner, true)
        || !writeFile(data + QStringLiteral("/pg_hba.conf"), hba, QFile::ReadOwner | QFile::WriteOwner)) {
        e = QStringLiteral("cannot write the cluster's configuration");
        return false;
    }
    // Set only when every step above worked, so restart refuses a half-made cluster.
    m_made = true;
    return restart(&e);
}

bool PostgresServer::stop(QString *error)
{
    if (!m_running)
        return true;
    // If pg_ctl fails the server is taken to be still running, so the destructor will still try to
    // stop it.
    m_running = !pgCtl({QStringLiteral("stop"), QStringLiteral("-m"), QStringLiteral("fast")}, error);
    return !m_running;
}

bool PostgresServer::restart(QString *error)
{
    // Before start, or while running, this changes nothing and reports the current state.
    if (!m_made || m_running)
        return m_running;
    m_running = pgCtl({QStringLiteral("start"), QStringLiteral("-l"), m_dir.filePath(QStringLiteral("server.log"))},
                      error);
    return m_running;
}

bool PostgresServer::exec(const QString &sql, QString *error, QByteArray *out, const QString &database)
{
    return run({bin("psql"), QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-A"), QStringLiteral("-t"),
                QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"), QStringLiteral("-h"), m_dir.path(),
                QStringLiteral("-p"), QString::number(m_port), QStringLiteral("-U"), QStringLiteral("postgres"),
                QStringLiteral("-d"), database, QStringLiteral("-c"), sql},
               error, false, out);
}

QString PostgresServer::value(const QString &sql, const QString &database)
{
    QByteArray out;
    QString error;
    if (!exec(sql, &error, &out, database))
        return {};
    // Takes the first line and its first "|"-separated field, trimmed; an empty result and a
    // failure both give an empty string.
    return QString::fromUtf8(out.split('\n').value(0)).split(QLatin1Char('|')).value(0).trimmed();
}

QString PostgresServer::logText() const
{
    QFile file(m_dir.filePath(QStringLiteral("server.log")));
    // Empty when the server has not written a log yet.
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}
