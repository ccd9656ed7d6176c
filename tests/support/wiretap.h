#pragma once

#include <QByteArray>
#include <QString>
#include <thread>

// A loopback TCP relay in front of a server port that records every byte the
// clients send. Read upstream() only after stop().
class WireTap
{
public:
    ~WireTap() { stop(); }

    bool start(int serverPort);
    void stop();

    [[nodiscard]] QString address() const { return QStringLiteral("127.0.0.1:%1").arg(m_port); }
    [[nodiscard]] const QByteArray &upstream() const { return m_upstream; }

private:
    // Pairs of (client, server) sockets; forwards until the stop pipe is written.
    void relay(int serverPort);

    int m_listen = -1;
    int m_stop[2] = {-1, -1};
    int m_port = 0;
    std::thread m_thread;
    QByteArray m_upstream;
};
