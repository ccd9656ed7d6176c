/*
 * Checks, over real loopback sockets and a Qt network manager, how MetricsEndpoint and its free
 * helper functions answer scrapers. The pure helpers (parseListenAddress, exposureWarning,
 * acceptsGzip, hostIsServed) are fed rows from data tables directly. The other tests start an
 * endpoint on a loopback port, write raw HTTP bytes or send requests through
 * QNetworkAccessManager, then read the reply while this thread's event loop spins. Each endpoint
 * is built from a text source, optionally with Limits or host names set before start(); an empty
 * string from start() means it is listening. A local gunzip helper inflates compressed bodies so
 * they can be compared with the plain text.
 */
#include "gzip.h"
#include "endpointfixture.h"
#include "metricsendpoint.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSysInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <zlib.h>

namespace {

// Inflates one whole gzip stream into a 1 MiB buffer and returns an empty array on any failure, so
// a bad body simply fails the comparison with the expected text.
QByteArray gunzip(const QByteArray &data)
{
    // Zero-initialising leaves zalloc, zfree and opaque null, which makes zlib use its default
    // allocators.
    z_stream stream{};
    // Window bits 15 plus 16 select the largest window and accept only a gzip wrapper, not raw
    // zlib data.
    if (inflateInit2(&stream, 15 + 16) != Z_OK)
        return {};
    QByteArray out(1 << 20, Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    // All input and all output space are handed over at once, so Z_FINISH yields Z_STREAM_END only
    // if the whole stream decodes in this single call and fits in 1 MiB.
    const int result = inflate(&stream, Z_FINISH);
    inflateEnd(&stream);
    // Input left over after the end of the stream, such as trailing bytes, counts as a failure
    // too.
    if (result != Z_STREAM_END || stream.avail_in != 0)
        return {};
    // total_out is the number of inflated bytes; truncating drops the uninitialised rest of the
    // buffer.
    out.truncate(qsizetype(stream.total_out));
    return out;
}

} // namespace

// What the endpoint answers: its address, methods, encodings, names and upgrades.
class tst_MetricsEndpoint : public QObject
{
    Q_OBJECT

private slots:
    void parsesListenAddress_data();
    void parsesListenAddress();
    void bindsLoopbackWhenNoHostIsGiven();
    void answersOnlyGet_data();
    void answersOnlyGet();
    void keepsAnsweringOnOneConnection();
    void readsAcceptEncoding_data();
    void readsAcceptEncoding();
    void gzipsForAScraperThatAcceptsIt_data();
    void gzipsForAScraperThatAcceptsIt();
    void closesWhenAskedAndServesHead_data();
    void closesWhenAskedAndServesHead();
    void answersOnlyToItsOwnNames_data();
    void answersOnlyToItsOwnNames();
    void refusesAnUpgradeOnce();
};

// An empty host marks a text that must be refused; warns is true exactly for the accepted rows
// whose host is not a loopback address.
void tst_MetricsEndpoint::parsesListenAddress_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("host"); // empty: refused
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("warns");

    QTest::newRow("port-alone") << "9187" << "127.0.0.1" << 9187 << false;
    QTest::newRow("colon-port") << ":9187" << "127.0.0.1" << 9187 << false;
    QTest::newRow("localhost-any-port") << "localhost:0" << "127.0.0.1" << 0 << false;
    QTest::newRow("other-loopback") << "127.0.0.2:9187" << "127.0.0.2" << 9187 << false;
    QTest::newRow("ipv6-loopback") << "[::1]:9187" << "::1" << 9187 << false;
    QTest::newRow("all-ipv4") << "0.0.0.0:9187" << "0.0.0.0" << 9187 << true;
    QTest::newRow("all-ipv6") << "[::]:9187" << "::" << 9187 << true;
    // Parsed only: no test binds or reaches an address beyond loopback.
    QTest::newRow("lan-address") << "10.1.2.3:9187" << "10.1.2.3" << 9187 << true;
    // Host names are refused rather than resolved, so only literal addresses get through.
    QTest::newRow("host-name-not-resolved") << "db-monitor:9187" << "" << 0 << false;
    // Without brackets the IPv6 colons cannot be told apart from the port separator, so this is
    // refused.
    QTest::newRow("bare-ipv6") << "::1:9187" << "" << 0 << false;
    // 65536 is one past the largest 16-bit port.
    QTest::newRow("port-too-big") << "127.0.0.1:65536" << "" << 0 << false;
    QTest::newRow("port-missing") << "127.0.0.1:" << "" << 0 << false;
    // A leading sign is refused even though the digits would convert to a valid port.
    QTest::newRow("port-signed") << "+9187" << "" << 0 << false;
    QTest::newRow("empty") << "" << "" << 0 << false;
}

void tst_MetricsEndpoint::parsesListenAddress()
{
    QFETCH(QString, text);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(bool, warns);
    QString error;
    // When the address is refused it is empty and error must carry a reason; when accepted, error
    // is shown only if the check fails.
    const std::optional<ListenAddress> address = parseListenAddress(text, &error);
    if (host.isEmpty()) {
        QVERIFY(!address);
        QVERIFY(!error.isEmpty());
        return;
    }
    QVERIFY2(address, qPrintable(error));
    QCOMPARE(address->host, QHostAddress(host));
    QCOMPARE(int(address->port), port);
    // Only accepted addresses are checked for exposure, and any warning must mention that there is
    // no authentication.
    const QString warning = exposureWarning(*address);
    QCOMPARE(!warning.isEmpty(), warns);
    if (warns)
        QVERIFY(warning.contains(QLatin1String("no authentication")));
}

void tst_MetricsEndpoint::bindsLoopbackWhenNoHostIsGiven()
{
    QString error;
    MetricsEndpoint endpoint(fixedText);
    // "0" parses to the loopback host with port 0; port() then reports the port actually bound, so
    // it must be nonzero.
    QCOMPARE(endpoint.start(*parseListenAddress(QStringLiteral("0"), &error)), QString());
    QVERIFY(endpoint.port() != 0);
    QCOMPARE(endpoint.servers().first()->serverAddress(), QHostAddress(QHostAddress::LocalHost));

    QTcpSocket same;
    same.connectToHost(QHostAddress::LocalHost, endpoint.port());
    QVERIFY(same.waitForConnected(5000));
    // Another loopback address is "another host": nothing listens for it there.
    QTcpSocket other;
    other.connectToHost(QHostAddress(QStringLiteral("127.0.0.2")), endpoint.port());
    QVERIFY(!other.waitForConnected(5000));
    QCOMPARE(other.error(), QAbstractSocket::ConnectionRefusedError);
}

// The body column is empty where the body is not compared; the index row instead checks for a link
// to /metrics, and 405 rows check the Allow header.
void tst_MetricsEndpoint::answersOnlyGet_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("accept");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body"); // empty: not compared

    QTest::newRow("metrics-text") << QByteArray("GET") << "/metrics" << QByteArray("text/plain;version=0.0.4")
                                  << 200 << QByteArray("text/plain; version=0.0.4; charset=utf-8")
                                  << QByteArray("text 1\n");
    // The Accept header ranks OpenMetrics above plain text with q=0.5, so OpenMetrics must win,
    // and the fixed source's OpenMetrics body ends with "# EOF".
    QTest::newRow("metrics-openmetrics")
        << QByteArray("GET") << "/metrics"
        << QByteArray("application/openmetrics-text;version=1.0.0,text/plain;version=0.0.4;q=0.5") << 200
        << QByteArray("application/openmetrics-text; version=1.0.0; charset=utf-8")
        << QByteArray("om 1\n# EOF\n");
    // The query string must not change routing: the answer is the same as for /metrics.
    QTest::newRow("metrics-query-string") << QByteArray("GET") << "/metrics?x=1" << QByteArray() << 200
                                          << QByteArray("text/plain; version=0.0.4; charset=utf-8")
                                          << QByteArray("text 1\n");
    QTest::newRow("index") << QByteArray("GET") << "/" << QByteArray() << 200
                           << QByteArray("text/html; charset=utf-8") << QByteArray();
    QTest::newRow("unknown-path") << QByteArray("GET") << "/favicon.ico" << QByteArray() << 404
                                  << QByteArray("text/plain; charset=utf-8") << QByteArray();
    // HEAD gets the same status and Content-Type as GET but no body to compare.
    QTest::newRow("head-metrics") << QByteArray("HEAD") << "/metrics" << QByteArray() << 200
                                  << QByteArray("text/plain; version=0.0.4; charset=utf-8") << QByteArray();
    // Every other method on /metrics gets 405; the POST-on-index row shows the method is refused
    // on the index path too, not just on /metrics.
    for (const char *method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH"})
        QTest::addRow("%s-405", method) << QByteArray(method) << "/metrics" << QByteArray() << 405
                                        << QByteArray("text/plain; charset=utf-8") << QByteArray();
    QTest::newRow("post-index-405") << QByteArray("POST") << "/" << QByteArray() << 405
                                    << QByteArray("text/plain; charset=utf-8") << QByteArray();
}

void tst_MetricsEndpoint::answersOnlyGet()
{
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(QByteArray, accept);
    QFETCH(int, status);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);

    MetricsEndpoint endpoint(fixedText);
    QCOMPARE(endpoint.start(loopbackAnyPort()), QString());
    QNetworkAccessManager manager;
    // No proxy, so a system or environment proxy cannot stand between the manager and the loopback
    // endpoint.
    manager.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(endpoint.port()).arg(path)));
    if (!accept.isEmpty())
        request.setRawHeader("Accept", accept);
    // POST and PUT carry a small body so they are sent with a Content-Length; the other custom
    // methods send none.
    QNetworkReply *reply = method == "HEAD" ? manager.head(request)
                                            : manager.sendCustomRequest(request, method,
                                                                        method == "POST" || method == "PUT" ? QByteArray("x=1") : QByteArray());
    QSignalSpy finished(reply, &QNetworkReply::finished);
    // The reply is processed by this thread's event loop, which the spy's wait keeps running.
    QVERIFY(finished.wait(10000));
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), status);
    QCOMPARE(reply->rawHeader("Content-Type"), contentType);
    const QByteArray received = reply->readAll();
    if (!body.isEmpty())
        QCOMPARE(received, body);
    if (path == QLatin1String("/") && status == 200)
        QVERIFY(received.contains("href=\"/metrics\""));
    if (status == 405)
        QCOMPARE(reply->rawHeader("Allow"), QByteArray("GET, HEAD"));
    // The caller owns the reply the manager returns.
    delete reply;
}

void tst_MetricsEndpoint::keepsAnsweringOnOneConnection()
{
    // A request that arrives in pieces within the limits, then a second on the same
    // connection: the byte count and the deadline start over after each reply.
    MetricsEndpoint::Limits limits;
    // The request below is 62 bytes, so five rounds send 310; if the byte count did not restart
    // after each reply, the fourth round would reach 248 and break the 200-byte limit.
    limits.requestBytes = 200;
    MetricsEndpoint endpoint(fixedText, limits);
    QCOMPARE(endpoint.start(loopbackAnyPort()), QString());
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, endpoint.port());
    QVERIFY(client.waitForConnected(5000));
    const QByteArray request("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/plain\r\n\r\n");
    for (int round = 0; round < 5; ++round) {
        // The first 20 bytes are flushed before the rest, so the endpoint can see the request
        // arrive in two pieces.
        client.write(request.left(20));
        QVERIFY(client.waitForBytesWritten(5000));
        client.write(request.mid(20));
        QByteArray reply;
        QTRY_VERIFY_WITH_TIMEOUT((reply += client.readAll()).endsWith("text 1\n"), 5000);
        QVERIFY2(reply.startsWith("HTTP/1.1 200"), reply.constData());
    }
    // An HTTP/1.1 request without a Connection header keeps the connection open across all five
    // replies.
    QCOMPARE(client.state(), QAbstractSocket::ConnectedState);
}

// Coding names match case-insensitively and x-gzip counts as gzip; q=0 in any decimal form
// refuses; "*" accepts gzip unless gzip itself is refused; an explicit gzip outranks "*;q=0"; and
// the token must match whole, so "gzipped" is not gzip.
void tst_MetricsEndpoint::readsAcceptEncoding_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<bool>("gzip");

    QTest::newRow("none") << QByteArray() << false;
    QTest::newRow("prometheus") << QByteArray("gzip") << true;
    QTest::newRow("listed") << QByteArray("deflate, GZip;q=0.5, br") << true;
    QTest::newRow("x-gzip") << QByteArray("x-gzip") << true;
    QTest::newRow("refused") << QByteArray("gzip;q=0") << false;
    QTest::newRow("refused-decimals") << QByteArray("gzip; q=0.000") << false;
    QTest::newRow("any") << QByteArray("*") << true;
    QTest::newRow("any-but-gzip") << QByteArray("*, gzip;q=0") << false;
    QTest::newRow("gzip-despite-any-refused") << QByteArray("gzip, *;q=0") << true;
    QTest::newRow("identity") << QByteArray("identity") << false;
    QTest::newRow("prefix-only") << QByteArray("gzipped") << false;
}

void tst_MetricsEndpoint::readsAcceptEncoding()
{
    QFETCH(QByteArray, header);
    QFETCH(bool, gzip);
    // acceptsGzip takes the raw header value; an empty value means no gzip.
    QCOMPARE(acceptsGzip(header), gzip);
}

void tst_MetricsEndpoint::gzipsForAScraperThatAcceptsIt_data()
{
    QTest::addColumn<QByteArray>("acceptEncoding");
    QTest::addColumn<bool>("gzipped");

    // Each header cell ends with CRLF so it splices straight into the raw request.
    QTest::newRow("gzip") << QByteArray("Accept-Encoding: gzip\r\n") << true;
    QTest::newRow("no-header") << QByteArray() << false;
    QTest::newRow("gzip-refused") << QByteArray("Accept-Encoding: gzip;q=0, identity\r\n") << false;
}

void tst_MetricsEndpoint::gzipsForAScraperThatAcceptsIt()
{
    QFETCH(QByteArray, acceptEncoding);
    QFETCH(bool, gzipped);

    // A text that changes between scrapes: the second scrape must not get the first's
    // compressed bytes.
    const QByteArray lines = QByteArray("mssql_up{server=\"db1\"} 1\n").repeated(500);
    int calls = 0;
    // The source ignores the format and appends its call count, so scrape 1 expects a trailing "1"
    // and scrape 2 a trailing "2"; this relies on the source being called once per GET.
    const auto source = [&](ExpositionFormat) { return lines + QByteArray::number(++calls) + '\n'; };
    MetricsEndpoint endpoint(source);
    QCOMPARE(endpoint.start(loopbackAnyPort()), QString());
    for (int scrape = 1; scrape <= 2; ++scrape) {
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, endpoint.port());
        QVERIFY(client.waitForConnected(5000));
        client.write("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n" + acceptEncoding + "Connection: close\r\n\r\n");
        // The endpoint answers from this thread's event loop; the reply is whole once its
        // Content-Length has arrived.
        QByteArray reply;
        // Finds the first blank line, reads Content-Length case-insensitively from the head, and
        // reports the reply whole once the bytes after the 4-byte separator reach that length; end
        // > 0 keeps a reply with no blank line yet from passing.
        const auto whole = [&reply] {
            const qsizetype end = reply.indexOf("\r\n\r\n");
            // Static, so the pattern is compiled once for every row and scrape.
            static const QRegularExpression length(QStringLiteral("(?i)\r\ncontent-length: *(\\d+)"));
            const QRegularExpressionMatch m = length.match(QString::fromLatin1(reply.left(end)));
            return end > 0 && m.hasMatch() && reply.size() - end - 4 >= m.captured(1).toLongLong();
        };
        // The comma operator appends whatever has arrived and then tests whole(); the retry loop
        // keeps events running so the endpoint can write.
        QTRY_VERIFY_WITH_TIMEOUT((reply += client.readAll(), whole()), 10000);
        const qsizetype bodyAt = reply.indexOf("\r\n\r\n");
        QVERIFY2(reply.startsWith("HTTP/1.1 200"), reply.left(200).constData());
        // The head is lowercased so the Content-Encoding check ignores header case.
        const QByteArray head = reply.left(bodyAt).toLower();
        const QByteArray body = reply.mid(bodyAt + 4);
        // In the gzip-refused row, "gzip;q=0, identity" must yield an uncompressed body.
        QCOMPARE(head.contains("\r\ncontent-encoding: gzip"), gzipped);
        const QByteArray expected = lines + QByteArray::number(scrape) + '\n';
        QCOMPARE(gzipped ? gunzip(body) : body, expected);
        // Expected is 12502 bytes, so the compressed body must stay under 1250 bytes.
        if (gzipped)
            QVERIFY(body.size() < expected.size() / 10);
    }
}


// HTTP/1.0 closes by default unless it asks for keep-alive, and HTTP/1.1 stays open unless it asks
// to close; the HEAD row expects an empty body.
void tst_MetricsEndpoint::closesWhenAskedAndServesHead_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<bool>("closes");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("http-1.0") << QByteArray("GET /metrics HTTP/1.0\r\n\r\n") << true << QByteArray("text 1\n");
    QTest::newRow("connection-close") << QByteArray("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                                      << true << QByteArray("text 1\n");
    QTest::newRow("http-1.0-keep-alive") << QByteArray("GET /metrics HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
                                         << false << QByteArray("text 1\n");
    QTest::newRow("http-1.1") << QByteArray("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") << false
                              << QByteArray("text 1\n");
    QTest::newRow("head") << QByteArray("HEAD /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") << false << QByteArray();
}

void tst_MetricsEndpoint::closesWhenAskedAndServesHead()
{
    QFETCH(QByteArray, request);
    QFETCH(bool, closes);
    QFETCH(QByteArray, body);
    MetricsEndpoint::Limits limits;
    // Long time limits so a connection that should stay open is not cut by a deadline during the
    // test.
    limits.requestMs = 600'000;
    limits.idleMs = 600'000;
    MetricsEndpoint endpoint(fixedText, limits);
    QCOMPARE(endpoint.start(loopbackAnyPort()), QString());
    QTcpSocket client;
    QSignalSpy disconnected(&client, &QTcpSocket::disconnected);
    client.connectToHost(QHostAddress::LocalHost, endpoint.port());
    QVERIFY(client.waitForConnected(5000));
    client.write(request);
    QByteArray reply;
    // With an empty expected body, endsWith is always true, so the HEAD wait ends as soon as the
    // blank line has arrived.
    QTRY_VERIFY((reply += client.readAll()).contains("\r\n\r\n") && reply.endsWith(body));
    // Every row, including HEAD and the HTTP/1.0 ones, must get an HTTP/1.1 status line and a
    // Content-Length of 7, the size of "text 1\n".
    QVERIFY2(reply.startsWith("HTTP/1.1 200") && reply.contains("Content-Length: 7"), reply.constData());
    // For HEAD nothing may follow the blank line, even though Content-Length announces 7 bytes.
    QCOMPARE(reply.mid(reply.indexOf("\r\n\r\n") + 4), body);
    if (closes) {
        QTRY_COMPARE(disconnected.size(), 1);
        return;
    }
    // Kept open: a second request on it is answered.
    client.write("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray second;
    QTRY_VERIFY((second += client.readAll()).endsWith("text 1\n"));
    // Checked just after the second reply: the endpoint did not close after answering it.
    QCOMPARE(disconnected.size(), 0);
}

// Literal loopback addresses are served even where nothing listens on them, as is a missing Host;
// names match case-insensitively, with an optional port and trailing dot; a configured name must
// match whole, not as a suffix; a malformed bracket or a bare port is refused.
void tst_MetricsEndpoint::answersOnlyToItsOwnNames_data()
{
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<bool>("served");

    // Lowercased here so the uppercase row can test case folding against it.
    const QByteArray machine = QSysInfo::machineHostName().toLower().toLatin1();
    QTest::newRow("ipv4") << QByteArray("127.0.0.1:9187") << true;
    QTest::newRow("ipv4-no-port") << QByteArray("127.0.0.2") << true;
    QTest::newRow("ipv6") << QByteArray("[::1]:9187") << true;
    QTest::newRow("localhost") << QByteArray("LocalHost:9187") << true;
    QTest::newRow("machine") << machine + ":9187" << true;
    QTest::newRow("machine-upper-dot") << machine.toUpper() + ".:9187" << true;
    QTest::newRow("configured") << QByteArray("Scrape.Example:9187") << true;
    QTest::newRow("none") << QByteArray() << true;
    QTest::newRow("rebound-name") << QByteArray("attacker.example:9187") << false;
    QTest::newRow("machine-under-other-domain") << machine + ".attacker.example" << false;
    QTest::newRow("configured-as-suffix") << QByteArray("x.scrape.example") << false;
    QTest::newRow("bad-ipv6") << QByteArray("[::1") << false;
    QTest::newRow("port-only") << QByteArray(":9187") << false;
}

void tst_MetricsEndpoint::answersOnlyToItsOwnNames()
{
    QFETCH(QByteArray, host);
    QFETCH(bool, served);
    const QStringList configured{QStringLiteral("scrape.example")};
    // Each host is first checked against the pure function, then sent to a live endpoint, where a
    // refused host must get 421 and no metrics.
    QCOMPARE(hostIsServed(host, configured), served);

    MetricsEndpoint endpoint(fixedText);
    // Host names are set before start(); the configured name is lowercase while the row sends
    // "Scrape.Example".
    endpoint.setHostNames(configured);
    QCOMPARE(endpoint.start(loopbackAnyPort()), QString());
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, endpoint.port());
    QVERIFY(client.waitForConnected(5000));
    QByteArray request = "GET /metrics HTTP/1.1\r\n";
    if (!host.isEmpty())
        request += "Host: " + host + "\r\n";
    client.write(request + "Connection: close\r\n\r\n");
    QByteArray reply;
    // Asked to close, the endpoint closes after its whole reply.
    QTRY_VERIFY_WITH_TIMEOUT((reply += client.readAll(), client.state() == QAbstractSocket::UnconnectedState), 5000);
    reply += client.readAll();
    QVERIFY2(reply.startsWith(served ? "HTTP/1.1 200" : "HTTP/1.1 421"), reply.constData());
    QCOMPARE(reply.contains("text 1"), served);
}

void tst_MetricsEndpoint::refusesAnUpgradeOnce()
{
    MetricsEndpoint endpoint(fixedText);
    QCOMPARE(endpoint.start(loopbackAnyPort()), QString());
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, endpoint.port());
    QVERIFY(client.waitForConnected(5000));
    client.write("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    QByteArray reply;
    QTRY_VERIFY_WITH_TIMEOUT((reply += client.readAll(), client.state() == QAbstractSocket::UnconnectedState), 5000);
    reply += client.readAll();
    // The upgrade is refused with 400 and the connection is closed.
    QVERIFY2(reply.startsWith("HTTP/1.1 400"), reply.constData());
    // Exactly one status line, so no metrics answer follows the refusal.
    QCOMPARE(reply.count("HTTP/1.1 "), 1);
    QVERIFY(!reply.contains("text 1"));
}

QTEST_GUILESS_MAIN(tst_MetricsEndpoint)
#include "tst_metricsendpoint.moc"
