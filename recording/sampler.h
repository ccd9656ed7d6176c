#pragma once

#include "blockingsample.h"
#include "settings.h"

#include <QHash>
#include <QObject>
#include <QStringList>

#include <memory>
#include <vector>

class QThread;
class QTimer;
class ServerSampler;

// Samples servers for blocking every interval, each on one persistent connection on a
// thread of its own: one light statement per sample, and the statements of a chain's
// members only when the chain appears or changes. A server that cannot be read gives a
// failed sample (a gap with its error) every interval; logins are retried after 1, 2,
// 4 ... 60 s. A sample is due every interval: a read (or login) still going at its
// interval's end gives a failed sample then, and every interval after, and the late
// sample it may still bring is dropped. sampled() is emitted on the thread that owns the
// Sampler.
class Sampler : public QObject
{
    Q_OBJECT
public:
    static constexpr double minimumInterval = 1;
    static constexpr double maximumInterval = 3600;
    // Descriptors a server's thread and connection take, and those kept for the rest of
    // the process (the history file, the forwarder, the metrics): a server that would cut
    // into them gets no thread, and its samples fail saying so.
    static constexpr qint64 descriptorsPerServer = 4;
    static constexpr qint64 descriptorsReserve = 48;

    explicit Sampler(QObject *parent = nullptr);
    ~Sampler() override;

    void setSettings(const Settings &settings) { m_settings = settings; }
    [[nodiscard]] const Settings &settings() const { return m_settings; }
    // Seconds between samples, 1 to 3600 (default 5); takes effect at start().
    void setInterval(double seconds) { m_interval = seconds; }
    [[nodiscard]] double interval() const { return m_interval; }
    // The servers to sample, each once however often or in whatever form it is given.
    void setServers(const QStringList &addresses) { m_servers = distinctServers(addresses); }
    [[nodiscard]] QStringList servers() const { return m_servers; }

    // Starts every server's thread; the first sample is taken at once.
    void start();
    // Stops sampling and waits for the threads; a login in progress ends at its
    // time-out. Nothing is emitted after it returns.
    void stop();
    [[nodiscard]] bool isRunning() const { return !m_threads.empty(); }

    // `addresses` without repeats of a server: the same host (in any case), instance and
    // port (1433 when a default instance names none) counts once, in its first form.
    [[nodiscard]] static QStringList distinctServers(const QStringList &addresses);

signals:
    void sampled(const BlockingSample &sample);
    // Every sample as soon as it is taken or failed, on the thread that has it (a server's
    // own, or the Sampler's for one failed at its interval's end), late ones included: for
    // figures that must not wait for the Sampler's thread (a slow history write).
    void taken(const BlockingSample &sample);

private:
    void forward(const BlockingSample &sample);
    void failOverdue();

    // Per server: when the read under way must have answered (monotonic ms), and the
    // monotonic time of the last failed sample given for it (older samples are late).
    struct Due
    {
        qint64 deadline = 0;
        qint64 failedAt = 0;
        qint64 phaseMs = 0; // added once to the deadline after the first sample
        QString unsampled;  // why it has no thread of its own: each sample fails with it
    };
    QHash<QString, Due> m_due;
    QTimer *m_watchdog = nullptr;
    qint64 m_intervalMs = 5000;
    Settings m_settings;
    double m_interval = 5;
    QStringList m_servers;
    std::vector<QThread *> m_threads;
    std::vector<ServerSampler *> m_workers;
};
