#include "connection.h"
#include "lockquery.h"
#include "resultset.h"
#include "settings.h"
#include "sqltext.h"
#include "standinserver.h"
#include "testcertificates.h"
#include "wiretap.h"

#include <QtTest>

namespace {

// True when everything the client sent is PRELOGIN packets (the TLS handshake rides
// in them): no LOGIN7 went out, in clear or encrypted.
bool onlyPrelogin(const QByteArray &upstream)
{
    int at = 0;
    while (at + 8 <= upstream.size()) {
        const int length = (uchar(upstream.at(at + 2)) << 8) | uchar(upstream.at(at + 3));
        if (upstream.at(at) != 0x12 || length < 8)
            return false;
        at += length;
    }
    return at == upstream.size();
}

} // namespace

class TestCertificateChecks : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void checksTheServerBeforeTheLogin_data();
    void checksTheServerBeforeTheLogin();

private:
    TestCertificates m_certificates;
};

void TestCertificateChecks::initTestCase()
{
    QString error;
    if (!m_certificates.make(&error))
        QSKIP(qPrintable(QStringLiteral("cannot make test certificates: ") + error));
}

void TestCertificateChecks::checksTheServerBeforeTheLogin_data()
{
    QTest::addColumn<QString>("certificate");   // the stand-in's, under its scenario name
    QTest::addColumn<QString>("caFile");
    QTest::addColumn<QString>("host");          // as typed
    QTest::addColumn<QString>("nameSetting");
    QTest::addColumn<QString>("encryption");
    QTest::addColumn<QString>("refusal");       // empty: connects

    QTest::newRow("right-ca-and-ip") << "server" << "ca.pem" << "127.0.0.1" << "" << "request" << "";
    QTest::newRow("right-ca-and-name") << "server" << "ca.pem" << "localhost" << "LOCALHOST" << "off" << "";
    QTest::newRow("stranger-ca-of-the-same-name") << "server" << "stranger-ca.pem" << "127.0.0.1" << ""
                                                  << "request" << "证书不受信任";
    QTest::newRow("name-mismatch") << "wrong-name" << "ca.pem" << "127.0.0.1" << "" << "request"
                                   << "证书名称不匹配";
    QTest::newRow("expired") << "expired" << "ca.pem" << "localhost" << "" << "request" << "证书已过期";
    // Without a CA file nothing is checked, as before.
    QTest::newRow("no-ca-file") << "wrong-name" << "" << "127.0.0.1" << "" << "request" << "";
    QTest::newRow("name-setting-other-than-typed") << "server" << "ca.pem" << "127.0.0.1" << "localhost"
                                                   << "request" << "host_name_in_certificate = localhost";
    QTest::newRow("ca-file-missing") << "server" << "missing.pem" << "127.0.0.1" << "" << "request"
                                     << "ca_file: cannot read";
}

void TestCertificateChecks::checksTheServerBeforeTheLogin()
{
    QFETCH(QString, certificate);
    QFETCH(QString, caFile);
    QFETCH(QString, host);
    QFETCH(QString, nameSetting);
    QFETCH(QString, encryption);
    QFETCH(QString, refusal);

    StandinServer server;
    QString error;
    QVERIFY2(server.start(m_certificates.path(certificate + QStringLiteral(".json")), &error), qPrintable(error));
    WireTap tap;
    QVERIFY(tap.start(server.port()));

    Settings settings;
    settings.encryption = encryption;
    settings.caFile = caFile.isEmpty() ? QString() : m_certificates.path(caFile);
    settings.hostNameInCertificate = nameSetting;
    Connection connection;
    connection.setSettings(settings);
    ResultSet resultSet(&connection);
    const QString address = tap.address().replace(QStringLiteral("127.0.0.1"), host);
    const Outcome outcome = runLockQuery(connection, resultSet, address, Sql::creationScript());
    connection.close();
    tap.stop();

    const QByteArray log = server.log();
    if (refusal.isEmpty()) {
        QVERIFY2(!outcome, outcome ? qPrintable(errorText(*outcome)) : "");
        QVERIFY2(log.contains("\"kind\":\"login\""), log.constData());
        // With a CA file the whole connection is encrypted, whatever the level asked.
        if (!caFile.isEmpty())
            QVERIFY2(log.contains("\"encryption\":\"full TLS"), log.constData());
        return;
    }
    QVERIFY(outcome);
    QVERIFY2(outcome->message.contains(refusal), qPrintable(outcome->message));
    QVERIFY2(!log.contains("\"kind\":\"login\""), log.constData());
    QVERIFY(onlyPrelogin(tap.upstream()));
}

QTEST_GUILESS_MAIN(TestCertificateChecks)
#include "tst_certificates.moc"
