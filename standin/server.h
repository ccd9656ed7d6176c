#pragma once

#include "catalogue.h"
#include "eventlog.h"

#include <QString>

#include <atomic>

namespace standin {

// Accepts connections on a loopback address and serves each on its own thread.
class Server
{
public:
    Server(Catalogue &catalogue, EventLog &log) : m_catalogue(catalogue), m_log(log) {}
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Binds `host` (a loopback address) and `port` (0: one the system picks).
    bool listen(const QString &host, int port, QString *error);
    // The address and port bound, once listen() succeeded.
    [[nodiscard]] QString host() const { return m_host; }
    [[nodiscard]] int port() const { return m_port; }
    // Serves until `stopFd` becomes readable.
    void serve(int stopFd);

private:
    Catalogue &m_catalogue;
    EventLog &m_log;
    int m_fd = -1;
    QString m_host;
    int m_port = 0;
    std::atomic<int> m_connections{0};
};

// True for the loopback addresses the stand-in may bind: "127.x.x.x" and "localhost".
[[nodiscard]] bool isLoopbackHost(const QString &host);

} // namespace standin
