#include "connection.h"
#include "lockquery.h"
#include "resultset.h"
#include "settings.h"
#include "sqltext.h"
#include "standinserver.h"

#include <QtTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A loopback TCP relay in front of a server port that records every byte the
// clients send. Read upstream() only after stop().
class WireTap
{
public:
    ~WireTap() { stop(); }

    bool start(int serverPort)
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(0);
        socklen_t length = sizeof a;
        if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0
            || ::listen(m_listen, 8) != 0 || ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&a), &length) != 0
            || ::pipe2(m_stop, O_CLOEXEC) != 0)
            return false;
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this, serverPort] { relay(serverPort); });
        return true;
    }

    void stop()
    {
        if (m_thread.joinable()) {
            const char c = 0;
            [[maybe_unused]] const ssize_t n = ::write(m_stop[1], &c, 1);
            m_thread.join();
        }
        for (int fd : {m_listen, m_stop[0], m_stop[1]}) {
            if (fd >= 0)
                ::close(fd);
        }
        m_listen = m_stop[0] = m_stop[1] = -1;
    }

    [[nodiscard]] QString address() const { return QStringLiteral("127.0.0.1:%1").arg(m_port); }
    [[nodiscard]] const QByteArray &upstream() const { return m_upstream; }

private:
    static sockaddr_in loopback(int port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }

    static bool sendAll(int fd, const char *data, ssize_t n)
    {
        while (n > 0) {
            const ssize_t sent = ::send(fd, data, size_t(n), MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            data += sent;
            n -= sent;
        }
        return true;
    }

    // Pairs of (client, server) sockets; forwards until the stop pipe is written.
    void relay(int serverPort)
    {
        std::vector<std::pair<int, int>> pairs;
        for (;;) {
            std::vector<pollfd> fds{{m_stop[0], POLLIN, 0}, {m_listen, POLLIN, 0}};
            for (const auto &[client, server] : pairs) {
                fds.push_back({client, POLLIN, 0});
                fds.push_back({server, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), -1) < 0)
                continue;
            if (fds[0].revents)
                break;
            std::vector<std::pair<int, int>> open;
            for (std::size_t i = 0; i < pairs.size(); ++i) {
                bool alive = true;
                for (int side = 0; side < 2 && alive; ++side) {
                    if (!fds[2 + 2 * i + std::size_t(side)].revents)
                        continue;
                    const int from = side == 0 ? pairs[i].first : pairs[i].second;
                    const int to = side == 0 ? pairs[i].second : pairs[i].first;
                    char buf[65536];
                    const ssize_t n = ::recv(from, buf, sizeof buf, 0);
                    if (n > 0 && side == 0)
                        m_upstream.append(buf, n);
                    alive = n > 0 && sendAll(to, buf, n);
                }
                if (alive) {
                    open.push_back(pairs[i]);
                } else {
                    ::close(pairs[i].first);
                    ::close(pairs[i].second);
                }
            }
            pairs.swap(open);
            if (fds[1].revents & POLLIN) {
                const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                const sockaddr_in a = loopback(serverPort);
                if (client >= 0 && server >= 0 && ::connect(server, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0) {
                    pairs.emplace_back(client, server);
                } else {
                    ::close(client);
                    ::close(server);
                }
            }
        }
        for (const auto &[client, server] : pairs) {
            ::close(client);
            ::close(server);
        }
    }

    int m_listen = -1;
    int m_stop[2] = {-1, -1};
    int m_port = 0;
    std::thread m_thread;
    QByteArray m_upstream;
};

QByteArray utf16le(const QString &text)
{
    QByteArray out;
    for (QChar c : text) {
        out.append(char(c.unicode() & 0xFF));
        out.append(char(c.unicode() >> 8));
    }
    return out;
}

// The password as a LOGIN7 record carries it: each UTF-16LE byte nibble-swapped, then
// XORed with 0xA5.
QByteArray login7Form(const QString &password)
{
    QByteArray out = utf16le(password);
    for (char &b : out) {
        const uint8_t u = uint8_t(b);
        b = char(uint8_t((u << 4) | (u >> 4)) ^ 0xA5);
    }
    return out;
}

} // namespace

class TestEncryption : public QObject
{
    Q_OBJECT
private slots:
    void keepsThePasswordOffTheWire_data();
    void keepsThePasswordOffTheWire();
};

void TestEncryption::keepsThePasswordOffTheWire_data()
{
    QTest::addColumn<bool>("offered");
    QTest::addColumn<QString>("encryption");
    QTest::addColumn<QString>("loggedAs");
    QTest::addColumn<bool>("loginInClear");
    QTest::addColumn<bool>("batchesInClear");

    // With TLS offered, "request" encrypts the login alone and "require" everything.
    QTest::newRow("offered-request") << true << "request" << "login TLS" << false << true;
    QTest::newRow("offered-require") << true << "require" << "full TLS" << false << false;
    // The capture sees the password whenever the login travels in clear.
    QTest::newRow("offered-off") << true << "off" << "none" << true << true;
    QTest::newRow("not-offered-request") << false << "request" << "none" << true << true;
}

void TestEncryption::keepsThePasswordOffTheWire()
{
    QFETCH(bool, offered);
    QFETCH(QString, encryption);
    QFETCH(QString, loggedAs);
    QFETCH(bool, loginInClear);
    QFETCH(bool, batchesInClear);

    StandinServer server;
    QString error;
    QVERIFY2(server.startWithJson(offered ? R"({"tls": true})" : "{}", &error), qPrintable(error));
    WireTap tap;
    QVERIFY(tap.start(server.port()));

    Settings settings;
    settings.encryption = encryption;
    Connection connection;
    connection.setSettings(settings);
    ResultSet resultSet(&connection);
    const Outcome outcome = runLockQuery(connection, resultSet, tap.address(), Sql::creationScript());
    QVERIFY2(!outcome, outcome ? qPrintable(errorText(*outcome)) : "");
    QVERIFY(resultSet.recordCount() > 0);
    connection.close();
    tap.stop();

    const QByteArray log = server.log();
    QVERIFY2(log.contains("\"encryption\":\"" + loggedAs.toUtf8()), log.constData());
    QVERIFY2(log.contains("create proc"), log.constData());

    const QByteArray wire = tap.upstream();
    const QString password = Settings().password;
    QVERIFY(!password.isEmpty());
    QCOMPARE(wire.contains(login7Form(password)), loginInClear);
    QVERIFY(!wire.contains(utf16le(password)));
    QVERIFY(!wire.contains(password.toUtf8()));
    QCOMPARE(wire.contains(utf16le(Sql::creationStatement(Sql::creationScript()).left(40))), batchesInClear);
}

QTEST_GUILESS_MAIN(TestEncryption)
#include "tst_encryption.moc"
