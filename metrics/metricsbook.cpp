#include "metricsbook.h"

#include <algorithm>

MetricsBook::MetricsBook(const QStringList &servers)
{
    for (const QString &server : servers)
        entry(server);
}

ServerMetrics &MetricsBook::entry(const QString &server)
{
    for (ServerMetrics &metrics : m_servers)
        if (metrics.server == server)
            return metrics;
    ServerMetrics metrics;
    metrics.server = server;
    m_servers.append(metrics);
    return m_servers.last();
}

void MetricsBook::recordSuccess(const QString &server, qint64 atMs, double durationSeconds,
                                const BlockingFigures &figures)
{
    ServerMetrics &metrics = entry(server);
    metrics.up = true;
    metrics.sampledAtMs = atMs;
    metrics.sampleDurationSeconds = durationSeconds;
    metrics.blocking = figures;
}

void MetricsBook::recordFailure(const QString &server, qint64 atMs, double durationSeconds)
{
    ServerMetrics &metrics = entry(server);
    metrics.up = false;
    metrics.sampledAtMs = atMs;
    metrics.sampleDurationSeconds = durationSeconds;
    metrics.blocking = {};
    metrics.oldestOpenTransactionSeconds.reset();
    metrics.versionStoreHolderSeconds.reset();
    metrics.versionStoreBytes.reset();
    ++metrics.sampleFailures;
}

void MetricsBook::countIncident(const QString &server)
{
    ++entry(server).incidents;
}

void MetricsBook::countDeadlocks(const QString &server, int deadlocks)
{
    entry(server).deadlocks += quint64(std::max(deadlocks, 0));
}

void MetricsBook::setOldestTransaction(const QString &server, std::optional<double> seconds)
{
    entry(server).oldestOpenTransactionSeconds = seconds;
}

void MetricsBook::setVersionStore(const QString &server, std::optional<double> holderSeconds,
                                  std::optional<double> bytes)
{
    ServerMetrics &metrics = entry(server);
    metrics.versionStoreHolderSeconds = holderSeconds;
    metrics.versionStoreBytes = bytes;
}

QByteArray MetricsBook::text(ExpositionFormat format) const
{
    QVector<ServerMetrics> sampled;
    for (const ServerMetrics &metrics : m_servers)
        if (metrics.sampledAtMs > 0)
            sampled.append(metrics);
    return writeExposition(sampled, format, m_forwardBacklog, m_losses);
}
