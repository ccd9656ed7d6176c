/*
 * Table-driven checks of parseServerAddress. Each accepted row gives the typed text with the host,
 * instance, port, dbopenName result and database it must yield. Each rejected row must fail with a
 * message that contains 无效 and quotes the text. QTEST_APPLESS_MAIN suffices because parsing needs
 * no application object.
 */
#include "address.h"

#include <QtTest>

class TestAddress : public QObject
{
    Q_OBJECT
private slots:
    void acceptsTheFormsUsersWrite_data();
    void acceptsTheFormsUsersWrite();
    void rejectsEverythingElseBeforeTheNetwork_data();
    void rejectsEverythingElseBeforeTheNetwork();
};

void TestAddress::acceptsTheFormsUsersWrite_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("instance");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("dbopen");
    QTest::addColumn<QString>("database");

    QTest::newRow("ipv4") << "127.1.2.3" << "127.1.2.3" << "" << 1433 << "127.1.2.3:1433" << "";
    QTest::newRow("host-comma-port") << "db1,1500" << "db1" << "" << 1500 << "db1:1500" << "";
    QTest::newRow("host-colon-port") << "db1:1500" << "db1" << "" << 1500 << "db1:1500" << "";
    // An instance with no port keeps port 0, and dbopenName uses host\instance.
    QTest::newRow("instance") << "db1\\SQLEXPRESS" << "db1" << "SQLEXPRESS" << 0 << "db1\\SQLEXPRESS" << "";
    // Instance and port together: the port is what dbopenName uses.
    QTest::newRow("instance-port") << "db1\\SQL2019,1501" << "db1" << "SQL2019" << 1501 << "db1:1501" << "";
    QTest::newRow("tcp-prefix") << "tcp:db.example.com,1433" << "db.example.com" << "" << 1433
                                << "db.example.com:1433" << "";
    QTest::newRow("tcp-prefix-upper") << "TCP:127.0.0.5" << "127.0.0.5" << "" << 1433 << "127.0.0.5:1433" << "";
    QTest::newRow("empty-is-local") << "" << "127.0.0.1" << "" << 1433 << "127.0.0.1:1433" << "";
    QTest::newRow("blank-is-local") << "   " << "127.0.0.1" << "" << 1433 << "127.0.0.1:1433" << "";
    QTest::newRow("pasted-blanks") << " db1,1500 " << "db1" << "" << 1500 << "db1:1500" << "";
    QTest::newRow("dot-is-local") << "." << "127.0.0.1" << "" << 1433 << "127.0.0.1:1433" << "";
    QTest::newRow("local-instance") << "(local)\\SQLEXPRESS" << "127.0.0.1" << "SQLEXPRESS" << 0
                                    << "127.0.0.1\\SQLEXPRESS" << "";
    // Bare IPv6 hosts come back bracketed in the dbopen form.
    QTest::newRow("ipv6-bare") << "fe80::1" << "fe80::1" << "" << 1433 << "[fe80::1]:1433" << "";
    QTest::newRow("ipv6-bare-comma-port") << "::1,1500" << "::1" << "" << 1500 << "[::1]:1500" << "";
    QTest::newRow("ipv6-brackets-port") << "[::1]:1500" << "::1" << "" << 1500 << "[::1]:1500" << "";
    // The zone stays part of the host and of the bracketed dbopen form.
    QTest::newRow("ipv6-zone") << "fe80::1%eth0" << "fe80::1%eth0" << "" << 1433 << "[fe80::1%eth0]:1433" << "";
    QTest::newRow("netbios-underscore") << "SQL_BOX" << "SQL_BOX" << "" << 1433 << "SQL_BOX:1433" << "";
    QTest::newRow("max-port") << "db1,65535" << "db1" << "" << 65535 << "db1:65535" << "";
    // A database after "/": the login lands there (Azure SQL Database needs it).
    QTest::newRow("database") << "db1,1500/ERP" << "db1" << "" << 1500 << "db1:1500" << "ERP";
    QTest::newRow("database-chinese") << QStringLiteral("127.0.0.1,1433/人事") << "127.0.0.1" << "" << 1433
                                      << "127.0.0.1:1433" << QStringLiteral("人事");
    QTest::newRow("database-azure") << "tcp:x.database.windows.net,1433/app db" << "x.database.windows.net" << ""
                                    << 1433 << "x.database.windows.net:1433" << "app db";
    QTest::newRow("database-instance") << "db1\\SQL2019/ERP" << "db1" << "SQL2019" << 0 << "db1\\SQL2019" << "ERP";
    // Nothing before "/": the local default instance with a database.
    QTest::newRow("database-local") << "/ERP" << "127.0.0.1" << "" << 1433 << "127.0.0.1:1433" << "ERP";
}

void TestAddress::acceptsTheFormsUsersWrite()
{
    QFETCH(QString, typed);
    QFETCH(QString, host);
    QFETCH(QString, instance);
    QFETCH(int, port);
    QFETCH(QString, dbopen);
    QFETCH(QString, database);
    QString error;
    const auto address = parseServerAddress(typed, &error);
    QVERIFY2(address, qPrintable(error));
    QCOMPARE(address->host, host);
    QCOMPARE(address->instance, instance);
    QCOMPARE(address->port, port);
    QCOMPARE(address->dbopenName(), dbopen);
    QCOMPARE(address->database, database);
}

void TestAddress::rejectsEverythingElseBeforeTheNetwork_data()
{
    QTest::addColumn<QString>("typed");
    // Each row fails a part check: a blank or a character outside printable ASCII, or a host,
    // instance, port or database rule; ";" and "=" fail as characters a host name cannot hold.
    QTest::newRow("smuggled-pair") << "1.2.3.4;User ID=admin";
    QTest::newRow("smuggled-database") << "db1;Initial Catalog=tempdb";
    QTest::newRow("smuggled-password") << "db1;Password=x";
    QTest::newRow("equals") << "db1=db2";
    QTest::newRow("double-quote") << "\"db1\"";
    QTest::newRow("single-quote") << "'db1'";
    QTest::newRow("braces") << "{db1}";
    // fromUtf8 with a length of 5 keeps the NUL inside the string.
    QTest::newRow("nul") << QString::fromUtf8("db1\0x", 5);
    QTest::newRow("crlf") << "db1\r\nUser ID=x";
    QTest::newRow("tab") << "db1\t1433";
    QTest::newRow("inner-space") << "db 1";
    // Too long for a host name; the message quotes only the first 200 characters.
    QTest::newRow("very-long") << QString(10000, QLatin1Char('a'));
    // Full-width separators and look-alike letters are outside printable ASCII.
    QTest::newRow("fullwidth-colon") << QStringLiteral("db1：1433");
    QTest::newRow("fullwidth-comma") << QStringLiteral("db1，1433");
    QTest::newRow("fullwidth-backslash") << QStringLiteral("db1＼SQL");
    QTest::newRow("cyrillic-lookalike") << QStringLiteral("db1.ехаmple.com");
    // Ports must be plain digits in 1 to 65535, and only one port may follow.
    QTest::newRow("port-zero") << "db1,0";
    QTest::newRow("port-65536") << "db1,65536";
    QTest::newRow("port-negative") << "db1,-1";
    QTest::newRow("port-exponent") << "db1,1e3";
    QTest::newRow("port-plus") << "db1,+1433";
    QTest::newRow("port-empty") << "db1,";
    QTest::newRow("two-ports") << "db1,1433,1434";
    QTest::newRow("colon-and-comma") << "db1:1433,1434";
    QTest::newRow("instance-space") << "db1\\SQL EXPRESS";
    QTest::newRow("instance-backslash") << "db1\\a\\b";
    QTest::newRow("instance-empty") << "db1\\";
    // 17 characters, one over the instance limit.
    QTest::newRow("instance-too-long") << "db1\\ABCDEFGHIJKLMNOPQ";
    QTest::newRow("ipv6-bad") << "fe80:::1";
    QTest::newRow("ipv6-unclosed-bracket") << "[::1";
    QTest::newRow("ipv6-bracket-junk") << "[::1]x";
    QTest::newRow("ipv6-bad-zone") << "fe80::1%";
    QTest::newRow("ipv4-short-form") << "10.1";
    QTest::newRow("ipv4-out-of-range") << "999.1.1.1";
    QTest::newRow("label-dash") << "-db1";
    QTest::newRow("empty-label") << "db1..example";
    QTest::newRow("only-port") << ",1433";
    // The first "/" leaves "/db1" as the database, which holds a second "/".
    QTest::newRow("url") << "mssql://db1";
    QTest::newRow("database-empty") << "db1/";
    QTest::newRow("database-two-slashes") << "db1/a/b";
    QTest::newRow("database-control") << QStringLiteral("db1/a\x01b");
    QTest::newRow("database-padded") << "db1/ ERP";
    QTest::newRow("database-too-long") << "db1/" + QString(129, QLatin1Char('d'));
}

void TestAddress::rejectsEverythingElseBeforeTheNetwork()
{
    QFETCH(QString, typed);
    QString error;
    QVERIFY(!parseServerAddress(typed, &error));
    // 无效 is part of every rejection message.
    QVERIFY2(error.contains(QStringLiteral("无效")), qPrintable(error));
    // The message quotes what was typed (long texts are shortened).
    QVERIFY2(error.contains(typed.left(100)), qPrintable(error));
}

QTEST_APPLESS_MAIN(TestAddress)
#include "tst_address.moc"
