#pragma once

#include "metricsbook.h"

struct BlockingSample;

#include <QMutex>
#include <QObject>

#include <atomic>
#include <functional>
#include <memory>

// An HTTP endpoint serving the metrics text. Made by morvanemetricsendpoint (Qt HTTP
// Server), which the record command links and hands to listen(); this library links no
// HTTP server.
class MetricsEndpointHandle
{
public:
    virtual ~MetricsEndpointHandle() = default;
    [[nodiscard]] virtual QString url() const = 0; // http://HOST:PORT/metrics
};
using MetricsSource = std::function<QByteArray(ExpositionFormat)>;
// Starts serving `source` at `listen` (HOST:PORT as --metrics-listen takes it); returns
// null and sets `error` when it cannot, sets `warning` for an address beyond loopback.
using MetricsEndpointMaker = std::function<std::unique_ptr<MetricsEndpointHandle>(
    const QString &listen, const MetricsSource &source, QString *error, QString *warning)>;

// What a successful sample shows as metrics.
[[nodiscard]] BlockingFigures figuresOf(const BlockingSample &sample);

// Keeps a recorder's metrics: every sample goes into the book, which the endpoint reads
// when scraped (from the endpoint's thread), and the text file is rewritten once the samples that arrived together
// are in (one write per burst, not one per server).
class MetricsPublisher : public QObject
{
    Q_OBJECT
public:
    explicit MetricsPublisher(const QStringList &servers, QObject *parent = nullptr);
    ~MetricsPublisher() override;

    // Serves the metrics at `listen` on an endpoint `makeEndpoint` makes; returns the
    // error, empty on success. `notices` gets the lines to print: where the endpoint is,
    // and the warning for an address beyond loopback.
    [[nodiscard]] QString listen(const QString &listen, const MetricsEndpointMaker &makeEndpoint,
                                 QStringList *notices);
    [[nodiscard]] QString endpointUrl() const;
    void setTextfile(const QString &path) { m_textfile = path; }

    // A sample of the sampler, read or failed; callable from any thread.
    void publish(const BlockingSample &sample);
    void recordSuccess(const QString &server, qint64 atMs, double durationSeconds,
                       const BlockingFigures &figures);
    void recordFailure(const QString &server, qint64 atMs, double durationSeconds);
    void countIncident(const QString &server);
    // The items the history's forwarder has still to send (morvane_history_forward_backlog).
    void setForwardBacklog(qint64 items);
    // Items set aside as refused by the team's database (morvane_history_forward_rejected_total).
    void setForwardRejected(qint64 items);
    // Queued items the size limit removed unsent (morvane_history_dropped_unsent_total).
    void setDroppedUnsent(qint64 items);
    // Deadlocks the server's system_health session recorded since the recorder started.
    void countDeadlocks(const QString &server, int deadlocks);
    // What the last read of the server's oldest open transaction found: its age, 0 when
    // none is open, none when the read failed.
    void setOldestTransaction(const QString &server, std::optional<double> seconds);
    void setVersionStore(const QString &server, std::optional<double> holderSeconds, std::optional<double> bytes);

    // The text as the endpoint serves it; callable from any thread. Written once per change
    // of the figures and format: until the next sample the same bytes are returned (the
    // endpoint compresses them once).
    [[nodiscard]] QByteArray text(ExpositionFormat format) const;
    // Writes the text file now if a write is pending (at exit).
    void flush();

signals:
    // The text file could not be written; said once until a write succeeds again.
    void textfileFailed(const QString &error);

private:
    void scheduleWrite();

    struct Rendered
    {
        quint64 generation = 0; // of the book it was written from
        QByteArray text;
    };

    mutable QMutex m_mutex; // guards m_book and the texts: the endpoint reads them from its own thread
    MetricsBook m_book;
    quint64 m_generation = 1; // counts the book's changes
    mutable Rendered m_rendered[2]; // Prometheus text, OpenMetrics
    QString m_textfile;
    std::unique_ptr<MetricsEndpointHandle> m_endpoint;
    std::atomic<bool> m_writePending = false;
    bool m_failing = false;
};
