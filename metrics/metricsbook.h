#pragma once

#include "exposition.h"

#include <QStringList>

// The latest sample of each server a recorder watches, and its counters, for the endpoint
// and the text file. Servers keep the order they were given in; one not sampled yet is
// left out of the text.
class MetricsBook
{
public:
    explicit MetricsBook(const QStringList &servers = {});

    void recordSuccess(const QString &server, qint64 atMs, double durationSeconds,
                       const BlockingFigures &figures);
    // Drops the server's blocking figures and its oldest transaction: a down server shows
    // none, and the transaction waits for its next read.
    void recordFailure(const QString &server, qint64 atMs, double durationSeconds);
    void countIncident(const QString &server);
    void setForwardBacklog(qint64 items) { m_forwardBacklog = items; }
    void setForwardRejected(qint64 items) { m_losses.forwardRejected = items; }
    void setDroppedUnsent(qint64 items) { m_losses.droppedUnsent = items; }
    void countDeadlocks(const QString &server, int deadlocks);
    void setOldestTransaction(const QString &server, std::optional<double> seconds);
    void setVersionStore(const QString &server, std::optional<double> holderSeconds, std::optional<double> bytes);

    [[nodiscard]] QByteArray text(ExpositionFormat format) const;
    [[nodiscard]] const QVector<ServerMetrics> &servers() const { return m_servers; }

private:
    ServerMetrics &entry(const QString &server);

    QVector<ServerMetrics> m_servers;
    std::optional<qint64> m_forwardBacklog;
    HistoryLosses m_losses;
};
