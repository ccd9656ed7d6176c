#include "settings.h"
#include "sqltext.h"
#include "standinserver.h"

#include <QtTest>

namespace {

struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

Run runTool(const QStringList &args, const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
{
    QProcess tool;
    tool.setProcessEnvironment(env);
    tool.start(QStringLiteral(MORVANE_TOOL_PATH), args);
    Run run;
    if (!tool.waitForFinished(60000)) {
        tool.kill();
        tool.waitForFinished();
        return run;
    }
    run.exitCode = tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
    run.out = tool.readAllStandardOutput();
    run.err = tool.readAllStandardError();
    return run;
}

QByteArray demoLike()
{
    const auto session = [](int spid, int blocked, const QJsonValue &statement) {
        return QJsonObject{{"spid", spid}, {"blocked", blocked}, {"dbid", 1}, {"loginame", "app"},
                           {"login_time", "2026-12-13 09:00:00.000"}, {"status", "sleeping"},
                           {"hostname", "WS1"}, {"program_name", "erp"}, {"inputbuffer", statement}};
    };
    const QJsonObject scenario{
        {"include_connections", false},
        {"sessions", QJsonArray{session(51, 0, QStringLiteral("update 库存\tset n=1\r\nwhere id=2 -- C:\\tmp")),
                                session(52, 51, QJsonValue::Null)}}};
    return QJsonDocument(scenario).toJson(QJsonDocument::Compact);
}

} // namespace

class TestCli : public QObject
{
    Q_OBJECT
private slots:
    void answersHelpAndVersionWithoutAServer();
    void writesEveryColumnAsEscapedTsv();
    void writesStatementsByteForByte_data();
    void writesStatementsByteForByte();
    void printsTheListAsAnAlignedTable();
    void reportsFailureOnStderrWithoutThePassword();
};

void TestCli::answersHelpAndVersionWithoutAServer()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    const Run version = runTool({"--version"}, env);
    QCOMPARE(version.exitCode, 0);
    QCOMPARE(version.out, QByteArray("1.0.0.1\n"));
    const Run help = runTool({"--help"}, env);
    QCOMPARE(help.exitCode, 0);
    QVERIFY(help.out.contains("--tsv"));
    // Every setting the tool reads, by its INI key and its variable.
    for (const SettingInfo &info : Settings::describe()) {
        const QByteArray key(info.iniKey);
        QVERIFY2(help.out.contains(key.mid(key.indexOf('/') + 1)), info.iniKey);
        QVERIFY2(help.out.contains(info.variable), info.variable);
    }
    QVERIFY(help.out.contains("MORVANE_ENCRYPTION"));
    QVERIFY(!help.out.contains(Settings().password.toUtf8()));
    for (const QStringList &wrong : {QStringList{"--frobnicate"}, QStringList{"--print", "--tsv"},
                                     QStringList{"--tsv", "a", "b"}}) {
        const Run run = runTool(wrong, env);
        QCOMPARE(run.exitCode, 2);
        QVERIFY(run.out.isEmpty());
        QVERIFY(run.err.contains("Usage: morvane"));
    }
}

void TestCli::writesEveryColumnAsEscapedTsv()
{
    StandinServer server;
    QString error;
    QVERIFY2(server.startWithJson(demoLike(), &error), qPrintable(error));
    const Run run = runTool({"--tsv", server.address()});
    QVERIFY2(run.exitCode == 0, run.err.constData());
    const QList<QByteArray> lines = run.out.split('\n');
    QCOMPARE(lines.size(), 4);   // header, two rows, the final empty piece
    QCOMPARE(QString::fromUtf8(lines[0]).split('\t'), Sql::resultColumns());
    const QStringList head = QString::fromUtf8(lines[1]).split('\t');
    const QStringList victim = QString::fromUtf8(lines[2]).split('\t');
    QCOMPARE(head.size(), 19);
    QCOMPARE(head[1], QStringLiteral("死锁的进程"));
    QCOMPARE(head[10], QStringLiteral("2026-12-13 09:00:00.000"));
    QCOMPARE(head[18], QStringLiteral("update 库存\\tset n=1\\r\\nwhere id=2 -- C:\\\\tmp"));
    QCOMPARE(victim[1], QStringLiteral("|_牺牲品_>"));
    QCOMPARE(victim[18], QString());
}

void TestCli::writesStatementsByteForByte_data()
{
    QTest::addColumn<QString>("statement");
    QTest::addColumn<QByteArray>("field");
    QTest::newRow("ascii-with-every-escape")
        << QStringLiteral("a\tb\nc\rd\\e\\") << QByteArray("a\\tb\\nc\\rd\\\\e\\\\");
    QTest::newRow("controls-and-delete-unescaped")
        << QStringLiteral("\x01x\x1fy\x7f") << QByteArray("\x01x\x1fy\x7f");
    QTest::newRow("non-bmp-latin-and-chinese-beside-escapes")
        << QStringLiteral("😀\t\u00e9\\𠀀库\n") << QByteArray("\xf0\x9f\x98\x80\\t\xc3\xa9\\\\\xf0\xa0\x80\x80\xe5\xba\x93\\n");
    QTest::newRow("long-ascii-runs-broken-by-escapes-and-chinese")
        << QStringLiteral("0123456789\tabcdefgh\\ijklmnopq库rstuvwxy\x7f" "0123456\x1f" "abcdefghijklmnop")
        << QByteArray("0123456789\\tabcdefgh\\\\ijklmnopq\xe5\xba\x93rstuvwxy\x7f" "0123456\x1f" "abcdefghijklmnop");
    // A lone surrogate reaches the tool as "?" (the client library's replacement).
    QTest::newRow("lone-surrogate") << QStringLiteral("a") + QChar(0xDC00) + QStringLiteral("b") << QByteArray("a?b");
}

void TestCli::writesStatementsByteForByte()
{
    QFETCH(QString, statement);
    QFETCH(QByteArray, field);
    const QJsonObject session{{"spid", 51}, {"blocked", 0}, {"inputbuffer", statement}};
    const QJsonObject scenario{{"include_connections", false}, {"sessions", QJsonArray{session}}};
    StandinServer server;
    QString error;
    QVERIFY2(server.startWithJson(QJsonDocument(scenario).toJson(QJsonDocument::Compact), &error), qPrintable(error));
    const Run run = runTool({"--tsv", server.address()});
    QVERIFY2(run.exitCode == 0, run.err.constData());
    const QList<QByteArray> lines = run.out.split('\n');
    QCOMPARE(lines.size(), 3);   // header, the row, the final empty piece
    QCOMPARE(lines[1].split('\t').value(18), field);
}

void TestCli::printsTheListAsAnAlignedTable()
{
    StandinServer server;
    QVERIFY(server.startWithJson(demoLike()));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("COLUMNS", "160");
    const Run run = runTool({"--print", server.address()}, env);
    QVERIFY2(run.exitCode == 0, run.err.constData());
    const QStringList lines = QString::fromUtf8(run.out).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 3);
    QVERIFY(lines[0].startsWith(QStringLiteral("id")));
    QVERIFY(lines[0].contains(QStringLiteral("进程ID")));
    QVERIFY(!lines[0].contains(QStringLiteral("块进程ID")));   // not one of the list's columns
    QVERIFY(lines[1].contains(QStringLiteral("死锁的进程")));
    QVERIFY(lines[2].contains(QStringLiteral("|_牺牲品_>")));
    for (const QString &line : lines)
        QVERIFY2(line.size() <= 160, qPrintable(line));
    // Other columns give way so that the statement starts within the line.
    QVERIFY2(lines[1].contains(QStringLiteral("update 库存 set n=1")), qPrintable(lines[1]));
}

void TestCli::reportsFailureOnStderrWithoutThePassword()
{
    const QByteArray password = Settings().password.toUtf8();
    StandinServer server;
    QVERIFY(server.startWithJson(R"({"logins": [{"user": "sa", "password": "not-this-one"}]})"));
    const Run refused = runTool({"--print", server.address()});
    QCOMPARE(refused.exitCode, 1);
    QVERIFY2(refused.err.contains("Login failed for user 'sa'."), refused.err.constData());
    QVERIFY(refused.out.isEmpty());

    const Run badAddress = runTool({"--tsv", "db1;Password=x"});
    QCOMPARE(badAddress.exitCode, 1);
    QVERIFY(badAddress.err.contains("db1;Password=x"));

    for (const QByteArray &text : {refused.out, refused.err, badAddress.out, badAddress.err,
                                   server.log(), server.standardError()})
        QVERIFY(!text.contains(password));
}

QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
