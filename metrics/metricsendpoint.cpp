#include "metricsendpoint.h"

#include "gzip.h"

#include <QElapsedTimer>
#include <QHostInfo>
#include <QHttpServerRequest>
#include <QLoggingCategory>
#include <QHttpServerResponder>
#include <QPointer>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QSysInfo>
#include <QThread>
#include <QTimer>

namespace {

// Watches one connection from before the HTTP server reads it. A request's bytes are
// counted as they arrive (the server consumes each arrival before the next one). The first
// request's deadline runs from the accept, a later one's from its first byte; between
// requests the connection is idle. A request that asks for the connection to be closed
// (HTTP/1.0 without keep-alive, "Connection: close") has it closed after its reply.
class ConnectionGuard : public QObject
{
public:
    ConnectionGuard(QTcpSocket *socket, const MetricsEndpoint::Limits &limits)
        : QObject(socket), m_socket(socket), m_limits(limits)
    {
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, socket, &QAbstractSocket::abort);
        connect(socket, &QIODevice::readyRead, this, &ConnectionGuard::arrived);
        connect(socket, &QIODevice::bytesWritten, this, &ConnectionGuard::answered);
        m_timer.start(m_limits.requestMs);
        m_since.start();
    }

    // No request under way, or one that has taken longer than a client sending it whole
    // would: the connection may be dropped for a new one.
    [[nodiscard]] bool isEvictable() const { return m_bytes == 0 || m_since.elapsed() >= m_limits.unfinishedRequestMs; }
    // How long it has been idle, or waited for the rest of its request.
    [[nodiscard]] qint64 waitingMs() const { return m_since.elapsed(); }
    void drop() { m_socket->abort(); }

private:
    void arrived()
    {
        if (m_bytes == 0) {
            if (!m_first) {
                m_timer.start(m_limits.requestMs);
                m_since.start();
            }
            m_head.clear();
        }
        m_first = false;
        if (m_head.size() < m_limits.requestBytes)
            m_head += m_socket->peek(m_limits.requestBytes - m_head.size());
        m_bytes += m_socket->bytesAvailable();
        // Aborting here, before the HTTP server's own slot has run, would leave it reading
        // a closed socket: cut the connection once this round is over.
        if (m_bytes > m_limits.requestBytes)
            QTimer::singleShot(0, m_socket, &QAbstractSocket::abort);
    }

    [[nodiscard]] bool asksToClose() const
    {
        const qsizetype end = m_head.indexOf("\r\n\r\n");
        const QByteArray head = m_head.left(end < 0 ? m_head.size() : end).toLower();
        const qsizetype lineEnd = head.indexOf("\r\n");
        const bool http10 = head.left(lineEnd < 0 ? head.size() : lineEnd).endsWith("http/1.0");
        static const QRegularExpression connection(QStringLiteral("\r\nconnection:[ \t]*([^\r]*)"));
        const QString value = connection.match(QString::fromLatin1(head)).captured(1).trimmed();
        return value.contains(QLatin1String("close")) || (http10 && !value.contains(QLatin1String("keep-alive")));
    }

    void answered()
    {
        if (m_bytes > 0 && asksToClose()) {
            m_socket->disconnectFromHost();
            return;
        }
        m_bytes = 0;
        m_since.start();
        m_timer.start(m_limits.idleMs);
    }

    QTcpSocket *m_socket;
    MetricsEndpoint::Limits m_limits;
    QTimer m_timer;
    QElapsedTimer m_since; // from the accept, a later request's first byte, or the last reply
    QByteArray m_head; // the request's first bytes, for its version and Connection header
    qint64 m_bytes = 0;
    bool m_first = true;
};

class GuardedTcpServer : public QTcpServer
{
public:
    GuardedTcpServer(const MetricsEndpoint::Limits &limits, QObject *parent)
        : QTcpServer(parent), m_limits(limits)
    {
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        m_guards.removeAll(nullptr);
        if (m_guards.size() >= m_limits.connections) {
            // Full: the connection idle, or stuck in its request, the longest makes room;
            // with none such, the new one is refused.
            ConnectionGuard *oldest = nullptr;
            for (const QPointer<ConnectionGuard> &guard : std::as_const(m_guards))
                if (guard && guard->isEvictable() && (!oldest || guard->waitingMs() > oldest->waitingMs()))
                    oldest = guard;
            if (!oldest) {
                socket->abort();
                socket->deleteLater();
                return;
            }
            m_guards.removeAll(oldest);
            oldest->drop();
        }
        m_guards.append(new ConnectionGuard(socket, m_limits));
        addPendingConnection(socket);
    }

private:
    MetricsEndpoint::Limits m_limits;
    QList<QPointer<ConnectionGuard>> m_guards;
};

// The endpoint runs on a thread of its own, so a scrape is answered while the recorder's
// thread is busy (a slow history write); `source` is called on that thread.
class EndpointHandle : public MetricsEndpointHandle
{
public:
    EndpointHandle(const MetricsSource &source, const QStringList &hostNames) : m_endpoint(new MetricsEndpoint(source))
    {
        m_endpoint->setHostNames(hostNames);
        m_thread.setObjectName(QStringLiteral("metrics endpoint"));
        m_endpoint->moveToThread(&m_thread);
        m_thread.start();
    }
    ~EndpointHandle() override
    {
        QMetaObject::invokeMethod(m_endpoint, [this] { delete m_endpoint; }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }

    // Listens from the endpoint's thread, where its sockets then live.
    [[nodiscard]] QString start(const ListenAddress &address)
    {
        QString error;
        QMetaObject::invokeMethod(
            m_endpoint, [&] { error = m_endpoint->start(address); }, Qt::BlockingQueuedConnection);
        if (error.isEmpty()) {
            const QHostAddress host = m_endpoint->servers().first()->serverAddress();
            const QString shown = host.protocol() == QAbstractSocket::IPv6Protocol
                                      ? QStringLiteral("[%1]").arg(host.toString())
                                      : host.toString();
            m_url = QStringLiteral("http://%1:%2/metrics").arg(shown).arg(m_endpoint->port());
        }
        return error;
    }

    [[nodiscard]] QString url() const override { return m_url; }

private:
    QThread m_thread;
    MetricsEndpoint *m_endpoint;
    QString m_url;
};

const QByteArray indexPage = QByteArrayLiteral(
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Morvane</title></head>\n"
    "<body><h1>Morvane</h1><p>Blocking metrics: <a href=\"/metrics\">/metrics</a></p></body></html>\n");

} // namespace

std::optional<ListenAddress> parseListenAddress(const QString &text, QString *error)
{
    QString host;
    QString port = text;
    if (text.startsWith(QLatin1Char('['))) {
        const qsizetype close = text.indexOf(QStringLiteral("]:"));
        if (close < 0) {
            *error = QStringLiteral("an IPv6 address is written [ADDRESS]:PORT");
            return std::nullopt;
        }
        host = text.mid(1, close - 1);
        port = text.mid(close + 2);
    } else if (const qsizetype colon = text.lastIndexOf(QLatin1Char(':')); colon >= 0) {
        host = text.left(colon);
        port = text.mid(colon + 1);
        if (host.contains(QLatin1Char(':'))) {
            *error = QStringLiteral("an IPv6 address is written [ADDRESS]:PORT");
            return std::nullopt;
        }
    }
    bool ok = false;
    const uint number = port.toUInt(&ok);
    if (!ok || number > 65535 || port.startsWith(QLatin1Char('+'))) {
        *error = QStringLiteral("the port must be a number from 0 to 65535");
        return std::nullopt;
    }
    ListenAddress address;
    address.port = quint16(number);
    if (host.isEmpty() || host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0) {
        address.host = QHostAddress(QHostAddress::LocalHost);
    } else if (!address.host.setAddress(host) || !address.host.scopeId().isEmpty()) {
        *error = QStringLiteral("the host must be an IP address or localhost");
        return std::nullopt;
    }
    return address;
}

bool hostIsServed(const QByteArray &header, const QStringList &names)
{
    QString host = QString::fromLatin1(header.trimmed()).toLower();
    if (host.isEmpty())
        return true;
    if (host.startsWith(QLatin1Char('['))) {
        const qsizetype close = host.indexOf(QLatin1Char(']'));
        return close > 0 && !QHostAddress(host.mid(1, close - 1)).isNull()
               && (close + 1 == host.size() || host.at(close + 1) == QLatin1Char(':'));
    }
    if (const qsizetype colon = host.lastIndexOf(QLatin1Char(':')); colon >= 0)
        host.truncate(colon);
    if (host.endsWith(QLatin1Char('.')))
        host.chop(1);
    if (host.isEmpty())
        return false;
    if (!QHostAddress(host).isNull() || host == QLatin1String("localhost"))
        return true;
    const QString machine = QSysInfo::machineHostName().toLower();
    const QString domain = QHostInfo::localDomainName().toLower();
    if (!machine.isEmpty() && (host == machine || (!domain.isEmpty() && host == machine + QLatin1Char('.') + domain)))
        return true;
    for (QString name : names) {
        name = name.trimmed().toLower();
        if (name.endsWith(QLatin1Char('.')))
            name.chop(1);
        if (!name.isEmpty() && host == name)
            return true;
    }
    return false;
}

QString exposureWarning(const ListenAddress &address)
{
    if (address.host.isLoopback())
        return {};
    return QStringLiteral("warning: the metrics endpoint on %1 has no authentication: anyone who "
                          "can reach that address reads the server names and their blocking figures")
        .arg(address.host.protocol() == QAbstractSocket::IPv6Protocol
                 ? QStringLiteral("[%1]:%2").arg(address.host.toString()).arg(address.port)
                 : QStringLiteral("%1:%2").arg(address.host.toString()).arg(address.port));
}

MetricsEndpoint::MetricsEndpoint(Source source, QObject *parent)
    : MetricsEndpoint(std::move(source), Limits{}, parent)
{
}

MetricsEndpoint::MetricsEndpoint(Source source, const Limits &limits, QObject *parent)
    : QAbstractHttpServer(parent), m_source(std::move(source)), m_limits(limits)
{
    // Qt's HTTP server warns once per refused upgrade request; the endpoint says it
    // itself, at most once a minute.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.httpserver.warning=false"));
}

QString MetricsEndpoint::start(const ListenAddress &address)
{
    auto *server = new GuardedTcpServer(m_limits, this);
    if (!server->listen(address.host, address.port)) {
        const QString error = server->errorString();
        delete server;
        return error;
    }
    bind(server);
    return {};
}

quint16 MetricsEndpoint::port() const
{
    const QList<QTcpServer *> list = servers();
    return list.isEmpty() ? 0 : list.first()->serverPort();
}

bool MetricsEndpoint::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket)
{
    QHttpServerResponder responder = makeResponder(request, socket);
    if (!hostIsServed(request.value("host"), m_hostNames)) {
        responder.write(QByteArrayLiteral("This endpoint answers to its own addresses and host name; "
                                          "other names go into [metrics] host_names.\n"),
                        QByteArrayLiteral("text/plain; charset=utf-8"),
                        QHttpServerResponder::StatusCode::MisdirectedRequest);
        return true;
    }
    if (!request.value("upgrade").isEmpty()) {
        // Answered here once; Qt's server then closes the connection (missingHandler).
        responder.write(QByteArrayLiteral("No protocol upgrade here: the metrics are at GET /metrics.\n"),
                        QByteArrayLiteral("text/plain; charset=utf-8"), QHttpServerResponder::StatusCode::BadRequest);
        ++m_upgradesRefused;
        if (!m_upgradeNoted.isValid() || m_upgradeNoted.hasExpired(60'000)) {
            qWarning("metrics endpoint: %d request(s) to upgrade the connection (WebSocket) refused",
                     m_upgradesRefused);
            m_upgradesRefused = 0;
            m_upgradeNoted.start();
        }
        return true;
    }
    const bool head = request.method() == QHttpServerRequest::Method::Head;
    if (request.method() != QHttpServerRequest::Method::Get && !head) {
        responder.write(QByteArrayLiteral("Only GET and HEAD are served here.\n"),
                        {{"Content-Type", "text/plain; charset=utf-8"}, {"Allow", "GET, HEAD"}},
                        QHttpServerResponder::StatusCode::MethodNotAllowed);
        return true;
    }
    // HEAD: the GET's status and headers, its length included, without the body.
    const auto reply = [&responder, head](const QByteArray &body, QHttpServerResponder::HeaderList headers) {
        if (!head) {
            responder.write(body, headers);
            return;
        }
        responder.writeStatusLine();
        responder.writeHeaders(headers);
        responder.writeHeader("Content-Length", QByteArray::number(body.size()));
        responder.writeBody(QByteArray());
    };
    const QString path = request.url().path();
    if (path == QLatin1String("/metrics")) {
        const ExpositionFormat format = formatForAccept(request.value("accept"));
        const QByteArray text = m_source(format);
        if (acceptsGzip(request.value("accept-encoding"))) {
            if (const QByteArray body = gzippedText(format, text); !body.isEmpty()) {
                reply(body, {{"Content-Type", contentType(format)}, {"Content-Encoding", "gzip"},
                             {"Vary", "Accept-Encoding"}});
                return true;
            }
        }
        reply(text, {{"Content-Type", contentType(format)}});
        return true;
    }
    if (path == QLatin1String("/")) {
        reply(indexPage, {{"Content-Type", "text/html; charset=utf-8"}});
        return true;
    }
    return false;
}

QByteArray MetricsEndpoint::gzippedText(ExpositionFormat format, const QByteArray &text)
{
    // The source hands out the same bytes until its figures change: compress them once.
    // Holding on to them keeps their address from going to another text.
    Compressed &compressed = m_compressed[format == ExpositionFormat::OpenMetrics ? 1 : 0];
    if (compressed.gzipped.isEmpty() || !compressed.text.isSharedWith(text)) {
        compressed.text = text;
        compressed.gzipped = gzipped(text);
    }
    return compressed.gzipped;
}

void MetricsEndpoint::missingHandler(const QHttpServerRequest &request, QTcpSocket *socket)
{
    if (!request.value("upgrade").isEmpty())
        return; // already answered by handleRequest
    makeResponder(request, socket)
        .write(QByteArrayLiteral("Not found: the metrics are at /metrics.\n"),
               QByteArrayLiteral("text/plain; charset=utf-8"),
               QHttpServerResponder::StatusCode::NotFound);
}

MetricsEndpointMaker httpMetricsEndpoint(const QStringList &hostNames)
{
    return [hostNames](const QString &listen, const MetricsSource &source, QString *error,
              QString *warning) -> std::unique_ptr<MetricsEndpointHandle> {
        const std::optional<ListenAddress> address = parseListenAddress(listen, error);
        if (!address) {
            *error = QStringLiteral("--metrics-listen %1: %2").arg(listen, *error);
            return nullptr;
        }
        auto handle = std::make_unique<EndpointHandle>(source, hostNames);
        if (const QString failed = handle->start(*address); !failed.isEmpty()) {
            *error = QStringLiteral("--metrics-listen %1: %2").arg(listen, failed);
            return nullptr;
        }
        *warning = exposureWarning(*address);
        return handle;
    };
}
