#include "connection.h"
#include "lockquery.h"
#include "resultset.h"
#include "settings.h"
#include "sqltext.h"
#include "standinserver.h"
#include "wiretap.h"

#include <QtTest>

namespace {

QByteArray utf16le(const QString &text)
{
    QByteArray out;
    for (QChar c : text) {
        out.append(char(c.unicode() & 0xFF));
        out.append(char(c.unicode() >> 8));
    }
    return out;
}

// The password as a LOGIN7 record carries it: each UTF-16LE byte nibble-swapped, then
// XORed with 0xA5.
QByteArray login7Form(const QString &password)
{
    QByteArray out = utf16le(password);
    for (char &b : out) {
        const uint8_t u = uint8_t(b);
        b = char(uint8_t((u << 4) | (u >> 4)) ^ 0xA5);
    }
    return out;
}

} // namespace

class TestEncryption : public QObject
{
    Q_OBJECT
private slots:
    void keepsThePasswordOffTheWire_data();
    void keepsThePasswordOffTheWire();
};

void TestEncryption::keepsThePasswordOffTheWire_data()
{
    QTest::addColumn<bool>("offered");
    QTest::addColumn<QString>("encryption");
    QTest::addColumn<QString>("loggedAs");
    QTest::addColumn<bool>("loginInClear");
    QTest::addColumn<bool>("batchesInClear");

    // With TLS offered, "request" encrypts the login alone and "require" everything.
    QTest::newRow("offered-request") << true << "request" << "login TLS" << false << true;
    QTest::newRow("offered-require") << true << "require" << "full TLS" << false << false;
    // The capture sees the password whenever the login travels in clear.
    QTest::newRow("offered-off") << true << "off" << "none" << true << true;
    QTest::newRow("not-offered-request") << false << "request" << "none" << true << true;
}

void TestEncryption::keepsThePasswordOffTheWire()
{
    QFETCH(bool, offered);
    QFETCH(QString, encryption);
    QFETCH(QString, loggedAs);
    QFETCH(bool, loginInClear);
    QFETCH(bool, batchesInClear);

    StandinServer server;
    QString error;
    QVERIFY2(server.startWithJson(offered ? R"({"tls": true})" : "{}", &error), qPrintable(error));
    WireTap tap;
    QVERIFY(tap.start(server.port()));

    Settings settings;
    settings.encryption = encryption;
    Connection connection;
    connection.setSettings(settings);
    ResultSet resultSet(&connection);
    const Outcome outcome = runLockQuery(connection, resultSet, tap.address(), Sql::creationScript());
    QVERIFY2(!outcome, outcome ? qPrintable(errorText(*outcome)) : "");
    QVERIFY(resultSet.recordCount() > 0);
    connection.close();
    tap.stop();

    const QByteArray log = server.log();
    QVERIFY2(log.contains("\"encryption\":\"" + loggedAs.toUtf8()), log.constData());
    QVERIFY2(log.contains("create proc"), log.constData());

    const QByteArray wire = tap.upstream();
    const QString password = Settings().password;
    QVERIFY(!password.isEmpty());
    QCOMPARE(wire.contains(login7Form(password)), loginInClear);
    QVERIFY(!wire.contains(utf16le(password)));
    QVERIFY(!wire.contains(password.toUtf8()));
    QCOMPARE(wire.contains(utf16le(Sql::creationStatement(Sql::creationScript()).left(40))), batchesInClear);
}

QTEST_GUILESS_MAIN(TestEncryption)
#include "tst_encryption.moc"
