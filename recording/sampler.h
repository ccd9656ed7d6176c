#pragma once

#include "blockingsample.h"
#include "settings.h"

#include <QObject>
#include <QStringList>

#include <memory>
#include <vector>

class QThread;
class ServerSampler;

// Samples servers for blocking every interval, each on one persistent connection on a
// thread of its own: one light statement per sample, and the statements of a chain's
// members only when the chain appears or changes. A server that cannot be read gives a
// failed sample (a gap with its error) every interval; logins are retried after 1, 2,
// 4 ... 60 s. sampled() is emitted on the thread that owns the Sampler.
class Sampler : public QObject
{
    Q_OBJECT
public:
    static constexpr double minimumInterval = 1;
    static constexpr double maximumInterval = 3600;

    explicit Sampler(QObject *parent = nullptr);
    ~Sampler() override;

    void setSettings(const Settings &settings) { m_settings = settings; }
    [[nodiscard]] const Settings &settings() const { return m_settings; }
    // Seconds between samples, 1 to 3600 (default 5); takes effect at start().
    void setInterval(double seconds) { m_interval = seconds; }
    [[nodiscard]] double interval() const { return m_interval; }
    void setServers(const QStringList &addresses) { m_servers = addresses; }
    [[nodiscard]] QStringList servers() const { return m_servers; }

    // Starts every server's thread; the first sample is taken at once.
    void start();
    // Stops sampling and waits for the threads; a login in progress ends at its
    // time-out. Nothing is emitted after it returns.
    void stop();
    [[nodiscard]] bool isRunning() const { return !m_threads.empty(); }

signals:
    void sampled(const BlockingSample &sample);

private:
    Settings m_settings;
    double m_interval = 5;
    QStringList m_servers;
    std::vector<QThread *> m_threads;
    std::vector<ServerSampler *> m_workers;
};
