#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

// The stand-in's process as the scripts and tests start it: what it binds, and how it
// refuses a bad scenario file.
class tst_StandinCommandLine : public QObject
{
    Q_OBJECT
private slots:
    void badScenarioNamesFileAndKey_data();
    void badScenarioNamesFileAndKey();
    void bindsOnlyLoopback_data();
    void bindsOnlyLoopback();
};

void tst_StandinCommandLine::badScenarioNamesFileAndKey_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("key");
    QTest::newRow("misspelt-top-key") << QByteArray(R"({"colation": "Chinese_PRC_CI_AS"})") << "colation";
    QTest::newRow("spid-not-a-number") << QByteArray(R"({"sessions": [{"spid": 52}, {"spid": "x"}]})") << "sessions[1].spid";
    QTest::newRow("unknown-collation") << QByteArray(R"({"collation": "Klingon_CI_AS"})") << "collation";
    QTest::newRow("bad-fault-step") << QByteArray(R"({"faults": {"error": {"on": "never"}}})") << "faults.error.on";
    QTest::newRow("blocked-past-smallint") << QByteArray(R"({"sessions": [{"spid": 52, "blocked": -32769}]})")
                                           << "sessions[0].blocked";
    QTest::newRow("thread-without-kpid")
        << QByteArray(R"({"sessions": [{"spid": 52, "threads": [{"kpid": 7}, {"blocked": 52}]}]})")
        << "sessions[0].threads[1].kpid";
    QTest::newRow("thread-reusing-the-sessions-kpid")
        << QByteArray(R"({"sessions": [{"spid": 52, "kpid": 7, "threads": [{"kpid": 7}]}]})")
        << "sessions[0].threads[0].kpid";
    QTest::newRow("not-json") << QByteArray("{\"sessions\": [") << "scenario.json";
}

void tst_StandinCommandLine::badScenarioNamesFileAndKey()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, key);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("scenario.json"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(json);
    file.close();
    QProcess process;
    process.start(QStringLiteral(MORVANE_STANDIN_PATH),
                  {QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--scenario"), path});
    QVERIFY(process.waitForFinished(10000));
    QVERIFY(process.exitCode() != 0);
    const QString err = QString::fromUtf8(process.readAllStandardError());
    QVERIFY2(err.contains(path) && err.contains(key), qPrintable(err));
    QVERIFY(process.readAllStandardOutput().isEmpty());
}

void tst_StandinCommandLine::bindsOnlyLoopback_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QByteArray>("bound");   // empty: refused
    QTest::newRow("dotted") << "127.0.0.1" << QByteArray("127.0.0.1");
    QTest::newRow("short-form") << "127.1" << QByteArray("127.0.0.1");
    QTest::newRow("localhost") << "localhost" << QByteArray("127.0.0.1");
    QTest::newRow("any-address") << "0.0.0.0" << QByteArray();
}

// The first line names the address the socket is bound to, never one it merely checked.
void tst_StandinCommandLine::bindsOnlyLoopback()
{
    QFETCH(QString, host);
    QFETCH(QByteArray, bound);
    QProcess process;
    process.start(QStringLiteral(MORVANE_STANDIN_PATH),
                  {QStringLiteral("--listen"), host + QStringLiteral(":0"), QStringLiteral("--demo")});
    QVERIFY(process.waitForStarted(10000));
    if (bound.isEmpty()) {
        QVERIFY(process.waitForFinished(10000));
        QVERIFY(process.exitCode() != 0);
        QVERIFY(process.readAllStandardOutput().isEmpty());
        return;
    }
    QByteArray line;
    while (!line.contains('\n') && process.waitForReadyRead(10000))
        line += process.readAllStandardOutput();
    process.terminate();
    process.waitForFinished(5000);
    QVERIFY2(line.startsWith("listening on " + bound + ':'), line.constData());
}

QTEST_GUILESS_MAIN(tst_StandinCommandLine)
#include "tst_standincommandline.moc"
