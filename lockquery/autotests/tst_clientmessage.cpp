#include "clientmessage.h"

#include <QtTest>

#include <cerrno>

class TestClientMessage : public QObject
{
    Q_OBJECT
private slots:
    void namesSqlServerAndTheAddress_data();
    void namesSqlServerAndTheAddress();
    void keepsTheLibrarysTextAsSecondLine();
    void explainsAzureLoginRefusals_data();
    void explainsAzureLoginRefusals();
};

void TestClientMessage::namesSqlServerAndTheAddress_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<int>("osError");
    QTest::addColumn<QString>("fragment");   // empty: not one of the common failures

    const QString timedOut = QStringLiteral("没有在超时时间内响应");
    const QString refused = QStringLiteral("拒绝了连接");
    const QString unreachable = QStringLiteral("不可达");
    const QString lost = QStringLiteral("连接已断开");
    const QString notFound = QStringLiteral("主机名无法解析");
    QTest::newRow("timed-out") << 20003 << 0 << timedOut;
    QTest::newRow("connect-timed-out") << 20009 << ETIMEDOUT << timedOut;
    QTest::newRow("refused") << 20009 << ECONNREFUSED << refused;
    QTest::newRow("refused-on-connection-failed") << 20002 << ECONNREFUSED << refused;
    QTest::newRow("network-unreachable") << 20009 << ENETUNREACH << unreachable;
    QTest::newRow("host-unreachable") << 20009 << EHOSTUNREACH << unreachable;
    QTest::newRow("connect-failed-otherwise") << 20009 << 0 << QStringLiteral("无法连接到 SQL Server");
    QTest::newRow("unexpected-eof") << 20017 << 0 << lost;
    QTest::newRow("read-failed") << 20004 << ECONNRESET << lost;
    QTest::newRow("write-failed") << 20006 << EPIPE << lost;
    QTest::newRow("reset-while-connecting") << 20002 << ECONNRESET << lost;
    QTest::newRow("dead-connection") << 20047 << 0 << lost;
    QTest::newRow("unknown-host") << 20013 << 0 << notFound;
    QTest::newRow("not-in-configuration") << 20012 << 0 << notFound;
    QTest::newRow("handshake-before-login-failed") << 20002 << 0 << QStringLiteral("握手（含加密协商）未完成");
    // Not a failure of the connection: the library's own text stands alone.
    QTest::newRow("server-message-follows") << 20018 << 0 << QString();
    QTest::newRow("bad-token") << 20020 << 0 << QString();
}

void TestClientMessage::namesSqlServerAndTheAddress()
{
    QFETCH(int, number);
    QFETCH(int, osError);
    QFETCH(QString, fragment);
    const QString address = QStringLiteral("db1\\ERP,14330");
    const QString text = clientFailureText(number, osError, address);
    if (fragment.isEmpty()) {
        QVERIFY2(text.isEmpty(), qPrintable(text));
        return;
    }
    QVERIFY2(text.contains(fragment), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("SQL Server ") + address), qPrintable(text));
    QVERIFY(!text.contains(QLatin1String("Adaptive")));
    QVERIFY(!text.contains(QLatin1Char('\n')));
}

void TestClientMessage::keepsTheLibrarysTextAsSecondLine()
{
    const QString library = QStringLiteral("Adaptive Server connection timed out");
    const QStringList lines = clientFailureMessage(20003, 0, QStringLiteral("127.0.0.1"), library).split('\n');
    QCOMPARE(lines.size(), 2);
    QVERIFY(lines[0].contains(QStringLiteral("SQL Server 127.0.0.1")));
    QCOMPARE(lines[1], library);
    // An empty address is the default one, as the window reads it.
    QVERIFY(clientFailureText(20003, 0, QString()).contains(QStringLiteral("127.0.0.1,1433")));
    QCOMPARE(clientFailureMessage(20020, 0, QStringLiteral("x"), QStringLiteral("Bad token")),
             QStringLiteral("Bad token"));
}

void TestClientMessage::explainsAzureLoginRefusals_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<bool>("azure");
    QTest::addColumn<QString>("fragment"); // empty: no hint

    QTest::newRow("firewall") << 40615 << true << QStringLiteral("防火墙");
    QTest::newRow("firewall-any-address") << 40615 << false << QStringLiteral("防火墙");
    QTest::newRow("no-such-server") << 40532 << true << QStringLiteral("找不到登录所请求的服务器");
    QTest::newRow("login-failed-azure") << 18456 << true << QStringLiteral("包含用户");
    // On-premises the server's text and the password hint stand alone.
    QTest::newRow("login-failed-on-premises") << 18456 << false << QString();
    QTest::newRow("other") << 4060 << true << QString();
}

void TestClientMessage::explainsAzureLoginRefusals()
{
    QFETCH(int, number);
    QFETCH(bool, azure);
    QFETCH(QString, fragment);
    const QString hint = azureLoginHint(number, azure);
    QCOMPARE(hint.isEmpty(), fragment.isEmpty());
    QVERIFY2(hint.contains(fragment), qPrintable(hint));
}

QTEST_APPLESS_MAIN(TestClientMessage)
#include "tst_clientmessage.moc"
