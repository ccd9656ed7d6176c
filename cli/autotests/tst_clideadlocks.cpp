#include "standinserver.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

// `morvane --deadlocks` as a user runs it, against the demo's system_health files.
class TestCliDeadlocks : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void outputs_data();
    void outputs();
    void refusalIsAReason();
    void usageErrors_data();
    void usageErrors();

private:
    struct Run
    {
        int code = -1;
        QString out;
        QString err;
    };
    Run run(const QStringList &args);
    StandinServer m_demo;
};

TestCliDeadlocks::Run TestCliDeadlocks::run(const QStringList &args)
{
    QProcess tool;
    tool.start(QStringLiteral(MORVANE_TOOL_PATH), args);
    Run r;
    if (!tool.waitForFinished(60000))
        return r;
    r.code = tool.exitCode();
    r.out = QString::fromUtf8(tool.readAllStandardOutput());
    r.err = QString::fromUtf8(tool.readAllStandardError());
    return r;
}

void TestCliDeadlocks::initTestCase()
{
    QVERIFY(m_demo.start(QStringLiteral("--demo")));
}

void TestCliDeadlocks::outputs_data()
{
    QTest::addColumn<QStringList>("range");
    QTest::addColumn<int>("deadlocks");
    QTest::addColumn<int>("waits");
    // The demo's events are from 2026-12-12 23:41 to 2026-12-13 01:02 UTC.
    QTest::newRow("everything") << QStringList{} << 5 << 2;
    QTest::newRow("--from --to") << QStringList{"--from", "2026-12-13T00:30:00Z", "--to", "2026-12-13T01:00:00Z"} << 1 << 1;
    QTest::newRow("--since, all older") << QStringList{"--since", "1h"} << 0 << 0;
}

void TestCliDeadlocks::outputs()
{
    QFETCH(QStringList, range);
    QFETCH(int, deadlocks);
    QFETCH(int, waits);
    // --from and --to take local times: the table's UTC ones in this machine's zone.
    for (int i = 1; i < range.size(); ++i)
        if (range[i - 1] == QLatin1String("--from") || range[i - 1] == QLatin1String("--to"))
            range[i] = QDateTime::fromString(range[i], Qt::ISODate).toLocalTime().toString("yyyy-MM-dd HH:mm:ss");
    const Run text = run(QStringList{"--deadlocks", m_demo.address()} + range);
    QCOMPARE(text.code, 0);
    QCOMPARE(int(text.out.count(QStringLiteral("死锁 "))), deadlocks);
    QCOMPARE(int(text.out.count(QStringLiteral("长锁等待 "))), waits);

    const Run json = run(QStringList{"--deadlocks", m_demo.address(), "--json"} + range);
    QCOMPARE(json.code, 0);
    const QJsonObject root = QJsonDocument::fromJson(json.out.toUtf8()).object();
    QCOMPARE(root.value("deadlocks").toArray().size(), deadlocks);
    QCOMPARE(root.value("lock_waits").toArray().size(), waits);

    QTemporaryDir dir;
    const Run xdl = run(QStringList{"--deadlocks", m_demo.address(), "--xdl", dir.path()} + range);
    QCOMPARE(xdl.code, 0);
    const QStringList files = QDir(dir.path()).entryList({"*.xdl"}, QDir::Files);
    QCOMPARE(files.size(), deadlocks);
    for (const QString &name : files) {
        QFile f(QDir(dir.path()).filePath(name));
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray body = f.readAll();
        QVERIFY(body.startsWith("<deadlock>") && body.endsWith("</deadlock>"));
    }
}

void TestCliDeadlocks::refusalIsAReason()
{
    StandinServer server;
    QVERIFY(server.startWithJson(R"({"system_health": {"engine_edition": 5}})"));
    const Run r = run({"--deadlocks", server.address()});
    QCOMPARE(r.code, 1);
    QVERIFY2(r.err.contains(QStringLiteral("Azure SQL")), qPrintable(r.err));
}

void TestCliDeadlocks::usageErrors_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("no address") << QStringList{"--deadlocks"};
    QTest::newRow("two outputs") << QStringList{"--deadlocks", "h", "--json", "--print"};
    QTest::newRow("since and from") << QStringList{"--deadlocks", "h", "--since", "1h", "--from", "2026-12-13"};
    QTest::newRow("bad duration") << QStringList{"--deadlocks", "h", "--since", "soon"};
}

void TestCliDeadlocks::usageErrors()
{
    QFETCH(QStringList, args);
    QCOMPARE(run(args).code, 2);
}

QTEST_GUILESS_MAIN(TestCliDeadlocks)
#include "tst_clideadlocks.moc"
