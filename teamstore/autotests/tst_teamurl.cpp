/*
 * Table-driven Qt tests for three functions: parseTeamUrl, recorderId and explainTeamError. Each
 * parse row gives the input, then either the expected connectOptions() or a fragment that the
 * refusal message must contain, then the expected display(). An empty display marks a row that
 * must be refused. The rows show that loopback hosts default to sslmode=prefer and other hosts to
 * verify-full, that connect_timeout defaults to 10, and that display() adds port 5432 when no port
 * is given.
 */
#include "teamurl.h"

#include <QTest>

class TestTeamUrl : public QObject
{
    Q_OBJECT
private slots:
    void parsesOrRefuses_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("options"); // connectOptions(), or the refusal's fragment
        QTest::addColumn<QString>("shown");
        // With no port and no query, display() adds 5432 and the options get verify-full with the
        // default timeout.
        QTest::newRow("remote-defaults-to-verify-full")
            << "postgresql://writer@db.example.org/morvane" << "sslmode=verify-full;connect_timeout=10"
            << "postgresql://writer@db.example.org:5432/morvane";
        QTest::newRow("loopback-defaults-to-prefer")
            << "postgresql://writer@127.0.0.1:6543/team" << "sslmode=prefer;connect_timeout=10"
            << "postgresql://writer@127.0.0.1:6543/team";
        // The scheme postgres is accepted and shown as postgresql.
        QTest::newRow("localhost-is-loopback") << "postgres://w@localhost/d" << "sslmode=prefer;connect_timeout=10"
                                               << "postgresql://w@localhost:5432/d";
        QTest::newRow("ipv6-loopback") << "postgresql://w@[::1]:5433/d" << "sslmode=prefer;connect_timeout=10"
                                       << "postgresql://w@[::1]:5433/d";
        // Query values are percent-decoded, so %20 becomes a space, and sslrootcert is
        // single-quoted in the options. The given connect_timeout of 3 replaces the default of 10.
        QTest::newRow("query-keys")
            << "postgresql://w@db/d?sslmode=verify-ca&sslrootcert=/etc/team%20ca.pem&connect_timeout=3"
            << "sslmode=verify-ca;connect_timeout=3;sslrootcert='/etc/team ca.pem'" << "postgresql://w@db:5432/d";
        QTest::newRow("password-refused") << "postgresql://w:secret@db/d" << "不能有密码" << "";
        // Any colon after the user name counts as a password, even with nothing after it.
        QTest::newRow("empty-password-refused") << "postgresql://w:@db/d" << "不能有密码" << "";
        QTest::newRow("no-user") << "postgresql://db/d" << "缺少" << "";
        QTest::newRow("no-database") << "postgresql://w@db/" << "缺少" << "";
        QTest::newRow("other-scheme") << "mysql://w@db/d" << "应为" << "";
        QTest::newRow("unknown-sslmode") << "postgresql://w@db/d?sslmode=maybe" << "未知的 sslmode" << "";
        QTest::newRow("unknown-key") << "postgresql://w@db/d?password=x" << "不认识参数 password" << "";
        // A value holding a semicolon, or a quote followed by more options, is refused instead of
        // reaching the option string.
        QTest::newRow("option-injection") << "postgresql://w@db/d?sslrootcert=/a;sslmode=disable" << "不能为空" << "";
        QTest::newRow("quote-injection") << "postgresql://w@db/d?sslrootcert=/a'%20sslmode='disable" << "不能为空" << "";
    }
    void parsesOrRefuses()
    {
        QFETCH(QString, text);
        QFETCH(QString, options);
        QFETCH(QString, shown);
        QString error;
        const std::optional<TeamUrl> url = parseTeamUrl(text, &error);
        // An empty expected display selects the refusal branch. There the parse must fail, and the
        // options column holds the fragment the error has to contain.
        if (shown.isEmpty()) {
            QVERIFY(!url);
            QVERIFY2(error.contains(options), qPrintable(error));
            return;
        }
        // The error text is printed if a row meant to parse is refused.
        QVERIFY2(url, qPrintable(error));
        QCOMPARE(url->connectOptions(), options);
        QCOMPARE(url->display(), shown);
    }

    void namesTheRecorder()
    {
        // An empty second argument yields the first alone. Otherwise the second is trimmed and
        // joined with a slash, so " night " gives rec-lyon/night.
        QCOMPARE(recorderId(QStringLiteral("rec-lyon"), QString()), QStringLiteral("rec-lyon"));
        QCOMPARE(recorderId(QStringLiteral("rec-lyon"), QStringLiteral(" night ")), QStringLiteral("rec-lyon/night"));
    }

    void explainsConnectFailures_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("fragment");
        QTest::newRow("password") << "FATAL:  password authentication failed for user \"w\"" << "密码不对";
        QTest::newRow("certificate") << "SSL error: certificate verify failed" << "无法验证";
        QTest::newRow("host-name") << "server certificate for \"x\" does not match host name \"y\"" << "不属于这个主机名";
        QTest::newRow("refused") << "Connection refused\n\tIs the server running" << "没有服务在监听";
        QTest::newRow("other") << "something else" << "团队历史库出错";
    }
    void explainsConnectFailures()
    {
        QFETCH(QString, text);
        QFETCH(QString, fragment);
        const QString shown = explainTeamError(text);
        QVERIFY2(shown.contains(fragment), qPrintable(shown));
        // The explanation must keep the original message, trimmed, alongside the added hint.
        QVERIFY(shown.contains(text.trimmed()));
    }
};

// No QApplication is created, since none of the tested code needs an event loop.
QTEST_APPLESS_MAIN(TestTeamUrl)
#include "tst_teamurl.moc"
