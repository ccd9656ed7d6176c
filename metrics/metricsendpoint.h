#pragma once

#include "exposition.h"
#include "metricspublisher.h"

#include <QAbstractHttpServer>
#include <QElapsedTimer>
#include <QHostAddress>

#include <functional>
#include <optional>

struct ListenAddress
{
    QHostAddress host;
    quint16 port = 0;
};

// "HOST:PORT", "[IPv6]:PORT", ":PORT" or "PORT"; HOST an IP literal or localhost, loopback
// when left out; port 0 takes any free port. Nothing is resolved. Sets `error` when the
// text is not one of these.
[[nodiscard]] std::optional<ListenAddress> parseListenAddress(const QString &text, QString *error);

// Serves GET and HEAD /metrics (the text `source` gives, in the format the scraper
// accepts, gzipped when it accepts gzip) and a short page at / linking to it; any other
// method gets 405, any other path 404. The HTTP parsing is Qt's; around it each connection
// is cut off when a request grows past `requestBytes` or is not in within `requestMs`
// (the first from the accept, a later one from its first byte), or the connection idles
// for `idleMs`; it is closed after a reply to a request that asked so (HTTP/1.0,
// "Connection: close"). A connection beyond `connections` takes the place of the one
// idle the longest, or whose request is still unfinished `unfinishedRequestMs` after it
// began (the accept, for a first request), whichever has waited longer; it is refused
// only when there is none such. A request whose Host is not one
// the endpoint answers to (hostIsServed) gets 421, so a page of another site whose name
// was pointed at this address (DNS rebinding) reads nothing.
class MetricsEndpoint : public QAbstractHttpServer
{
    Q_OBJECT
public:
    struct Limits
    {
        qint64 requestBytes = 16 * 1024;
        int requestMs = 10'000;
        int idleMs = 75'000;
        int connections = 64;
        int unfinishedRequestMs = 2'000;
    };
    using Source = std::function<QByteArray(ExpositionFormat)>;

    explicit MetricsEndpoint(Source source, QObject *parent = nullptr);
    MetricsEndpoint(Source source, const Limits &limits, QObject *parent = nullptr);

    // Names besides this machine's own under which the endpoint answers ([metrics] host_names).
    void setHostNames(const QStringList &names) { m_hostNames = names; }
    // Starts listening; returns the error, empty on success.
    [[nodiscard]] QString start(const ListenAddress &address);
    [[nodiscard]] quint16 port() const;

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override;

private:
    // `text` gzipped, or empty when it cannot be.
    QByteArray gzippedText(ExpositionFormat format, const QByteArray &text);

    struct Compressed
    {
        QByteArray text;
        QByteArray gzipped;
    };

    Source m_source;
    Limits m_limits;
    QStringList m_hostNames;
    QElapsedTimer m_upgradeNoted;
    int m_upgradesRefused = 0;
    Compressed m_compressed[2]; // Prometheus text, OpenMetrics
};

// Whether a request with this Host header is for this endpoint: none at all (HTTP/1.0),
// an IP literal, localhost, this machine's host name (alone or with its domain), or one of
// `names`; any port, letters in any case.
[[nodiscard]] bool hostIsServed(const QByteArray &host, const QStringList &names);

// The warning printed for an endpoint bound beyond loopback; empty for loopback.
[[nodiscard]] QString exposureWarning(const ListenAddress &address);

// Makes MetricsEndpoints for MetricsPublisher::listen() (--metrics-listen).
// Their Host check takes `hostNames` besides this machine's own names.
[[nodiscard]] MetricsEndpointMaker httpMetricsEndpoint(const QStringList &hostNames = {});
