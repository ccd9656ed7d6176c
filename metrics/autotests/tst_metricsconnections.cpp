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

namespace {

// Bytes that reached this machine's sockets listening on `port` (IPv4) and that no one has
// read yet: 0 once the endpoint has taken in everything its clients sent.
qint64 unreadBytesAt(quint16 port)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return -1;
    qint64 unread = 0;
    table.readLine();
    while (!table.atEnd()) {
        const QList<QByteArray> f = table.readLine().simplified().split(' ');
        if (f.size() < 5 || f[1].split(':').value(1).toUInt(nullptr, 16) != port)
            continue;
        unread += f[4].split(':').value(1).toLongLong(nullptr, 16);
    }
    return unread;
}

} // namespace

// How the endpoint guards its connections: slow, oversized, silent and unfinished requests
// neither linger nor lock the scraper out.
class tst_MetricsConnections : public QObject
{
    Q_OBJECT

private slots:
    void cutsOffSlowAndOversizedRequests_data();
    void cutsOffSlowAndOversizedRequests();
    void silentConnectionsNeitherLingerNorLockOut();
    void unfinishedRequestsDoNotLockOut();
};

void tst_MetricsConnections::cutsOffSlowAndOversizedRequests_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<bool>("slow"); // cut off by the time limits, or else by the size limit

    QTest::newRow("headers-never-end") << QByteArray("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n") << true;
    QTest::newRow("nothing-sent") << QByteArray() << true;
    QTest::newRow("body-shorter-than-announced")
        << QByteArray("POST /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\nx=1") << true;
    QTest::newRow("oversized-header") << "GET /metrics HTTP/1.1\r\nX-Pad: " + QByteArray(64 * 1024, 'a') << false;
    QTest::newRow("oversized-body")
        << "POST /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10000000\r\n\r\n"
               + QByteArray(64 * 1024, 'a') << false;
}

void tst_MetricsConnections::cutsOffSlowAndOversizedRequests()
{
    QFETCH(QByteArray, sent);
    QFETCH(bool, slow);
    MetricsEndpoint::Limits limits;
    limits.requestBytes = slow ? 1024 * 1024 : 4096;
    limits.requestMs = slow ? 300 : 600'000;
    limits.idleMs = slow ? 300 : 600'000;
    MetricsEndpoint endpoint(fixedText, limits);
    QCOMPARE(endpoint.start(loopbackAnyPort()), QString());

    QTcpSocket client;
    QSignalSpy disconnected(&client, &QTcpSocket::disconnected);
    client.connectToHost(QHostAddress::LocalHost, endpoint.port());
    QVERIFY(client.waitForConnected(5000));
    client.write(sent);
    QVERIFY(disconnected.wait(10000));
    QVERIFY(!client.readAll().startsWith("HTTP/1.1 200"));
}

void tst_MetricsConnections::silentConnectionsNeitherLingerNorLockOut()
{
    MetricsEndpoint::Limits limits;
    limits.connections = 4;
    limits.requestMs = 2000;
    limits.idleMs = 600'000;
    MetricsEndpoint endpoint(fixedText, limits);
    QCOMPARE(endpoint.start(loopbackAnyPort()), QString());
    // Four connections that send nothing fill the endpoint.
    std::vector<std::unique_ptr<QTcpSocket>> silent;
    for (int i = 0; i < 4; ++i) {
        silent.push_back(std::make_unique<QTcpSocket>());
        silent.back()->connectToHost(QHostAddress::LocalHost, endpoint.port());
        QVERIFY(silent.back()->waitForConnected(5000));
    }
    // A scrape still gets in: the longest idle one makes room.
    QTcpSocket scrape;
    scrape.connectToHost(QHostAddress::LocalHost, endpoint.port());
    QVERIFY(scrape.waitForConnected(5000));
    scrape.write("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray reply;
    QTRY_VERIFY((reply += scrape.readAll()).endsWith("text 1\n"));
    QTRY_COMPARE(silent.front()->state(), QAbstractSocket::UnconnectedState);
    // The others are cut at the request deadline, counted from the accept.
    for (std::size_t i = 1; i < silent.size(); ++i)
        QTRY_COMPARE_WITH_TIMEOUT(silent[i]->state(), QAbstractSocket::UnconnectedState, 5000);
}


void tst_MetricsConnections::unfinishedRequestsDoNotLockOut()
{
    MetricsEndpoint::Limits limits;
    limits.connections = 4;
    limits.requestMs = 600'000;
    limits.idleMs = 600'000;
    limits.unfinishedRequestMs = 100;
    MetricsEndpoint endpoint(fixedText, limits);
    QCOMPARE(endpoint.start(loopbackAnyPort()), QString());
    // Four connections that each began a request and never finish it fill the endpoint.
    std::vector<std::unique_ptr<QTcpSocket>> partial;
    for (int i = 0; i < 4; ++i) {
        partial.push_back(std::make_unique<QTcpSocket>());
        partial.back()->connectToHost(QHostAddress::LocalHost, endpoint.port());
        QVERIFY(partial.back()->waitForConnected(5000));
        partial.back()->write("G");
        QVERIFY(partial.back()->waitForBytesWritten(5000));
    }
    // The endpoint has read every first byte: each connection has a request under way.
    QTRY_COMPARE(unreadBytesAt(endpoint.port()), 0);
    // A scrape gets in once they are past the short deadline: the oldest makes room.
    QByteArray reply;
    QDeadlineTimer deadline(10000);
    while (!reply.endsWith("text 1\n") && !deadline.hasExpired()) {
        QTcpSocket scrape;
        scrape.connectToHost(QHostAddress::LocalHost, endpoint.port());
        QVERIFY(scrape.waitForConnected(5000));
        scrape.write("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        reply.clear();
        QTRY_VERIFY_WITH_TIMEOUT((reply += scrape.readAll()).endsWith("text 1\n")
                                     || scrape.state() == QAbstractSocket::UnconnectedState,
                                 5000);
    }
    QVERIFY2(reply.endsWith("text 1\n"), reply.constData());
    QTRY_COMPARE(partial.front()->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(partial.back()->state(), QAbstractSocket::ConnectedState);
}

QTEST_GUILESS_MAIN(tst_MetricsConnections)
#include "tst_metricsconnections.moc"
