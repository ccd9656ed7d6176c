#include "connection.h"
#include "lockquery.h"
#include "resultset.h"
#include "settings.h"
#include "sqltext.h"
#include "standinserver.h"
#include "testcertificates.h"

#include <QtTest>

// Nothing outside the tool's settings decides where a login goes, whether it is
// encrypted or what is verified: not FreeTDS's variables, not a freetds.conf of the
// user's or the system's. The hostile file is given through FREETDS, which FreeTDS reads
// at every login as it reads ~/.freetds.conf and /etc/freetds/freetds.conf after it.
class TestClientConfig : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void hostileConfigurationChangesNothing_data();
    void hostileConfigurationChangesNothing();
    void libraryVariablesAreIgnored();

private:
    QTemporaryDir m_dir;
    StandinServer m_decoy;
    TestCertificates m_certificates;
    bool m_haveCertificates = false;
};

void TestClientConfig::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QString error;
    QVERIFY2(m_decoy.startWithJson(R"({"tls": true})", &error), qPrintable(error));
    m_haveCertificates = m_certificates.make(&error);

    // What a user's shell may carry; the first login must find it all ignored.
    qputenv("TDSHOST", "127.0.0.2");
    qputenv("TDSPORT", QByteArray::number(m_decoy.port()));
    qputenv("TDSVER", "5.0");
    qputenv("TDSDUMP", QFile::encodeName(m_dir.filePath("tdsdump.log")));
    qputenv("TDSDUMPCONFIG", QFile::encodeName(m_dir.filePath("tdsdumpconfig.log")));
    StandinServer real;
    QVERIFY(real.startWithJson("{}"));
    Connection connection;
    ResultSet qry(&connection);
    const Outcome outcome = runLockQuery(connection, qry, real.address(), Sql::creationScript());
    QVERIFY2(!outcome, outcome ? qPrintable(errorText(*outcome)) : "");
    QVERIFY(real.log().contains("\"kind\":\"login\""));

    QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("etc")));
    qputenv("FREETDS", QFile::encodeName(m_dir.path()));
}

void TestClientConfig::hostileConfigurationChangesNothing_data()
{
    QTest::addColumn<QString>("encryption");
    QTest::addColumn<bool>("withCaFile");
    QTest::addColumn<QByteArray>("loggedAs");

    QTest::newRow("request") << "request" << false << QByteArray("login TLS");
    QTest::newRow("require") << "require" << false << QByteArray("full TLS");
    QTest::newRow("ca-file") << "request" << true << QByteArray("full TLS");
}

void TestClientConfig::hostileConfigurationChangesNothing()
{
    QFETCH(QString, encryption);
    QFETCH(bool, withCaFile);
    QFETCH(QByteArray, loggedAs);
    if (withCaFile && !m_haveCertificates)
        QSKIP("no test certificates (openssl)");

    StandinServer real;
    QString error;
    QVERIFY2(withCaFile ? real.start(m_certificates.path(QStringLiteral("server.json")), &error)
                        : real.startWithJson(R"({"tls": true})", &error),
             qPrintable(error));
    // Turns encryption and certificate checks off and sends the typed name elsewhere,
    // under every name the tool could hand to the library.
    const QByteArray decoyPort = QByteArray::number(m_decoy.port());
    QByteArray hostile = "[global]\n\tencryption = off\n\tport = " + decoyPort
                       + "\n\tcheck certificate hostname = no\n\tdump file = "
                       + QFile::encodeName(m_dir.filePath("hostile.log")) + "\n\tdebug flags = 0xffff\n";
    for (const QByteArray &name : {"127.0.0.1:" + QByteArray::number(real.port()), QByteArray("127.0.0.1")})
        hostile += "[" + name + "]\n\thost = 127.0.0.1\n\tport = " + decoyPort + "\n\tencryption = off\n";
    QFile file(m_dir.filePath("etc/freetds.conf"));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(hostile), hostile.size());
    file.close();

    Settings settings;
    settings.encryption = encryption;
    if (withCaFile)
        settings.caFile = m_certificates.path(QStringLiteral("ca.pem"));
    Connection connection;
    connection.setSettings(settings);
    ResultSet qry(&connection);
    const Outcome outcome = runLockQuery(connection, qry, real.address(), Sql::creationScript());
    QVERIFY2(!outcome, outcome ? qPrintable(errorText(*outcome)) : "");
    connection.close();
    QVERIFY2(real.log().contains("\"encryption\":\"" + loggedAs), real.log().constData());
    QVERIFY2(!m_decoy.log().contains("\"kind\":\"login\""), m_decoy.log().constData());
    QVERIFY(!QFile::exists(m_dir.filePath("hostile.log")));
}

void TestClientConfig::libraryVariablesAreIgnored()
{
    QVERIFY(!QFile::exists(m_dir.filePath("tdsdump.log")));
    QVERIFY(!QFile::exists(m_dir.filePath("tdsdumpconfig.log")));
    QVERIFY(!m_decoy.log().contains("\"kind\":\"login\""));
}

QTEST_GUILESS_MAIN(TestClientConfig)
#include "tst_clientconfig.moc"
