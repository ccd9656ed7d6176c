/*
 * Listens on a loopback IPv4 TCP socket and serves each accepted client with a Connection on its
 * own detached thread. listen() must succeed before serve(), which blocks in poll() on the
 * listening socket and a stop descriptor. All connections share the Catalogue and EventLog
 * references the Server was built with. Each connection takes a number from an atomic counter.
 */
#include "server.h"

#include "connection.h"

#include <QHostAddress>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace standin {

bool isLoopbackHost(const QString &host)
{
    if (host == QLatin1String("localhost"))
        return true;
    QHostAddress address;
    return address.setAddress(host) && address.protocol() == QAbstractSocket::IPv4Protocol && address.isLoopback();
}

Server::~Server()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool Server::listen(const QString &host, int port, QString *error)
{
    if (!isLoopbackHost(host)) {
        *error = QStringLiteral("--listen: %1 is not a loopback address").arg(host);
        return false;
    }
    // QHostAddress parses addresses, not names, so "localhost" is turned into its IPv4 form here.
    const QString ip = host == QLatin1String("localhost") ? QStringLiteral("127.0.0.1") : host;
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    // SO_REUSEADDR lets a restarted server rebind the port while the earlier socket lingers in
    // TIME_WAIT.
    const int on = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    // The address isLoopbackHost() checked, also in forms inet_pton() refuses ("127.1").
    address.sin_addr.s_addr = htonl(QHostAddress(ip).toIPv4Address());
    if (::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(m_fd, 64) != 0) {
        *error = QStringLiteral("cannot listen on %1:%2: %3").arg(ip).arg(port).arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // getsockname() reports the port actually bound. With port 0 this is where the system-chosen
    // port becomes known to port().
    socklen_t length = sizeof address;
    ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length);
    char bound[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, bound, sizeof bound);
    m_host = QString::fromLatin1(bound);
    m_port = ntohs(address.sin_port);
    return true;
}

void Server::serve(int stopFd)
{
    for (;;) {
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        // A signal interrupting poll() just restarts it. Any other poll error ends serve().
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Any event on the stop descriptor, including hangup or error, ends the loop. It is
        // checked before accepting, so a pending client is left unaccepted.
        if (fds[1].revents)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        // A failed accept, for example a client that already reset, is skipped and the loop keeps
        // serving.
        const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        // TCP_NODELAY sends small replies at once instead of holding them for Nagle's algorithm.
        const int on = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        const int number = ++m_connections;
        // The thread captures the client descriptor and number by value. Catalogue and log come
        // through `this`, so every connection uses the Server's shared objects.
        std::thread([client, number, this] {
            Connection connection(client, number, m_catalogue, m_log);
            connection.run();
        }).detach();
    }
}

} // namespace standin
