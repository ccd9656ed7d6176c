/*
 * Runs the command-line tool as a child process through runTool against StandinServer instances
 * and checks its stdout, stderr and exit codes. Each test starts its own server from an inline
 * JSON scenario or a named scenario, then checks one behaviour: the --tsv, --print, --tree and
 * --json forms, --watch snapshots, several servers in one run, password handling, or the warning
 * shown when a login cannot see other sessions. demoLike builds a two-session chain whose
 * statement holds non-ASCII text, a tab, CR LF and a backslash, to exercise escaping. The
 * assertions expect exit code 0 on success, 1 on a login, address or connection failure, and 2 on
 * a usage error.
 */
#include "report.h"
#include "settings.h"
#include "sqltext.h"
#include "standinserver.h"
#include "toolrun.h"

#include <QtTest>

namespace {

QByteArray demoLike()
{
    // All sessions share the same login fields; only the spid, the spid blocking it (0 for none)
    // and the input buffer differ.
    const auto session = [](int spid, int blocked, const QJsonValue &statement) {
        return QJsonObject{{"spid", spid}, {"blocked", blocked}, {"dbid", 1}, {"loginame", "app"},
                           {"login_time", "2026-12-13 09:00:00.000"}, {"status", "sleeping"},
                           {"hostname", "WS1"}, {"program_name", "erp"}, {"inputbuffer", statement}};
    };
    // Session 51 heads the chain and 52 waits on it with a null statement, which must come out as
    // an empty field.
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
    void printsTheListAsAnAlignedTable();
    void reportsFailureOnStderrWithoutThePassword();
    void printsTheChainsAsATree();
    void writesRowsWithChainsAsJson();
    void namesObjectsAndCausesInJson();
    void watchAppendsSnapshotsToAPipe();
    void queriesSeveralServersAndReportsEachFailure();
    void warnsWhenTheLoginSeesOnlyItself_data();
    void warnsWhenTheLoginSeesOnlyItself();
};

void TestCli::answersHelpAndVersionWithoutAServer()
{
    // The display variables are removed, so --help and --version must work with no GUI platform to
    // connect to.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    const Run version = runTool({"--version"}, env);
    QCOMPARE(version.exitCode, 0);
    // The version is printed alone with a trailing newline, so scripts can read it as it stands.
    QCOMPARE(version.out, QByteArray("1.0.0.1\n"));
    const Run help = runTool({"--help"}, env);
    QCOMPARE(help.exitCode, 0);
    for (const char *option : {"--tsv", "--set-password", "--forget-password"})
        QVERIFY2(help.out.contains(option), option);
    // Every setting the tool reads, by its INI key and its variable.
    for (const SettingInfo &info : Settings::describe()) {
        const QByteArray key(info.iniKey);
        // Only the part of the INI key after the section slash is expected, so a key written
        // section/name must appear in the help as name.
        QVERIFY2(help.out.contains(key.mid(key.indexOf('/') + 1)), info.iniKey);
        QVERIFY2(help.out.contains(info.variable), info.variable);
    }
    QVERIFY(help.out.contains("MORVANE_ENCRYPTION"));
    // The built-in default password must never appear in the help.
    QVERIFY(!help.out.contains(Settings().password.toUtf8()));
    // Each is an unknown option, a clash between two modes, a password action mixed with a mode, a
    // zero watch interval, or a count or extra argument where none fits.
    for (const QStringList &wrong : {QStringList{"--frobnicate"}, QStringList{"--print", "--tsv"},
                                     QStringList{"--print", "--count", "2"}, QStringList{"--tsv", "--watch", "0"},
                                     QStringList{"--tree", "--json"}, QStringList{"--set-password", "--print"},
                                     QStringList{"--forget-password", "a", "b"}}) {
        const Run run = runTool(wrong, env);
        // A usage error exits 2, prints nothing on stdout and shows the usage text on stderr.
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
    // Every data row has all 19 result columns; index 1 is the flag column and index 18 the
    // statement.
    QCOMPARE(head.size(), 19);
    QCOMPARE(head[1], QStringLiteral("死锁的进程"));
    QCOMPARE(head[10], QStringLiteral("2026-12-13 09:00:00.000"));
    // Tab, CR, LF and backslash come out as \t, \r, \n and \\, so each row stays on one line and
    // each field stays in its column.
    QCOMPARE(head[18], QStringLiteral("update 库存\\tset n=1\\r\\nwhere id=2 -- C:\\\\tmp"));
    QCOMPARE(victim[1], QStringLiteral("|_牺牲品_>"));
    // The null input buffer of session 52 becomes an empty field.
    QCOMPARE(victim[18], QString());
}

void TestCli::printsTheListAsAnAlignedTable()
{
    StandinServer server;
    QVERIFY(server.startWithJson(demoLike()));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A fixed COLUMNS makes the table's width, and so its truncation, the same on every machine.
    env.insert("COLUMNS", "160");
    const Run run = runTool({"--print", server.address()}, env);
    QVERIFY2(run.exitCode == 0, run.err.constData());
    const QStringList lines = QString::fromUtf8(run.out).split('\n', Qt::SkipEmptyParts);
    // A header line and one line per session.
    QCOMPARE(lines.size(), 3);
    QVERIFY(lines[0].startsWith(QStringLiteral("id")));
    QVERIFY(lines[0].contains(QStringLiteral("进程ID")));
    QVERIFY(!lines[0].contains(QStringLiteral("块进程ID")));   // not one of the list's columns
    QVERIFY(lines[1].contains(QStringLiteral("死锁的进程")));
    QVERIFY(lines[2].contains(QStringLiteral("|_牺牲品_>")));
    // No line may exceed the 160 columns given.
    for (const QString &line : lines)
        QVERIFY2(line.size() <= 160, qPrintable(line));
    // Other columns give way so that the statement starts within the line.
    QVERIFY2(lines[1].contains(QStringLiteral("update 库存 set n=1")), qPrintable(lines[1]));
}

void TestCli::reportsFailureOnStderrWithoutThePassword()
{
    // The built-in default password, which must never show up in any output below.
    const QByteArray password = Settings().password.toUtf8();
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // With a fresh config home there is no INI file, so the tool falls back to its built-in
    // password.
    env.insert("XDG_CONFIG_HOME", home.path());
    env.remove("MORVANE_PASSWORD");
    env.remove("DBUS_SESSION_BUS_ADDRESS");   // no keyring: it is skipped
    StandinServer server;
    // The server accepts only a password that no run below gets to send, so every login attempt
    // fails.
    QVERIFY(server.startWithJson(R"({"logins": [{"user": "sa", "password": "not-this-one"}]})"));
    // With the built-in password the refusal says where to set the right one.
    const Run refused = runTool({"--print", server.address()}, env);
    QCOMPARE(refused.exitCode, 1);
    QVERIFY2(refused.err.contains("Login failed for user 'sa'.\n"), refused.err.constData());
    QVERIFY2(refused.err.contains("MORVANE_PASSWORD") && refused.err.contains("--set-password")
                 && refused.err.contains(QFile::encodeName(home.filePath("morvane/morvane.ini"))),
             refused.err.constData());
    QVERIFY(refused.out.isEmpty());

    // With a password the user has chosen, the hint about where to set one is left out.
    QProcessEnvironment chosen = env;
    chosen.insert("MORVANE_PASSWORD", "wrong-too");
    const Run refusedChosen = runTool({"--print", server.address()}, chosen);
    QCOMPARE(refusedChosen.exitCode, 1);
    QVERIFY(refusedChosen.err.contains("Login failed for user 'sa'."));
    QVERIFY2(!refusedChosen.err.contains("MORVANE_PASSWORD"), refusedChosen.err.constData());

    // A password in a file others may read is refused before anything is sent.
    QVERIFY(QDir(home.path()).mkpath("morvane"));
    QFile ini(home.filePath("morvane/morvane.ini"));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write("[login]\npassword=not-this-one\n");
    ini.close();
    // Mode 644 lets group and others read the file, so the tool must refuse it.
    QVERIFY(ini.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
    const QByteArray logBefore = server.log();
    const Run readable = runTool({"--print", server.address()}, env);
    QCOMPARE(readable.exitCode, 1);
    QVERIFY2(readable.err.contains("chmod 600 " + QFile::encodeName(ini.fileName())), readable.err.constData());
    // An unchanged server log shows the tool never connected.
    QCOMPARE(server.log(), logBefore);

    // An address with a semicolon is rejected with exit 1, and the address is echoed in the
    // message.
    const Run badAddress = runTool({"--tsv", "db1;Password=x"}, env);
    QCOMPARE(badAddress.exitCode, 1);
    QVERIFY(badAddress.err.contains("db1;Password=x"));

    // Every output, plus the server's log and stderr, is searched for all three passwords.
    for (const QByteArray &text : {refused.out, refused.err, refusedChosen.err, readable.err, badAddress.out,
                                   badAddress.err, server.log(), server.standardError()}) {
        QVERIFY(!text.contains(password));
        QVERIFY(!text.contains("not-this-one"));
        QVERIFY(!text.contains("wrong-too"));
    }
}

void TestCli::printsTheChainsAsATree()
{
    StandinServer server;
    QString error;
    QVERIFY2(server.start(QStringLiteral("odd-blockers.json"), &error), qPrintable(error));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // With no COLUMNS the tree lines come out at full length, as the comparison below expects.
    env.remove("COLUMNS");
    const Run run = runTool({"--tree", server.address()}, env);
    QVERIFY2(run.exitCode == 0, run.err.constData());
    // Each chain is a head line followed by └─ lines for the sessions it blocks, with blank lines
    // between chains; the heads cover negative spids, spid 99 missing from the result, the 86 and
    // 87 cycle, a latch wait and spid 84 on its own.
    QCOMPARE(QString::fromUtf8(run.out), QStringLiteral(
        "-2：孤立的分布式事务  共阻塞 1 个进程\n"
        "└─ 81  erp_app  ERP-APP01  订单服务  1 分 35 秒 LCK_M_X  锁定对象：ERP 键：无权限或对象已删除  update 订单 set 状态 = 3 where 订单号 = 1001\n"
        "\n"
        "-3：延迟恢复的事务  共阻塞 1 个进程\n"
        "└─ 82  erp_app  ERP-APP02  库存同步  1 分 2 秒 LCK_M_S  锁定对象：ERP 页 1:2740：无权限或对象已删除  select 数量 from 库存 where 商品编号 = 'B-2002'\n"
        "\n"
        "进程 99（已不在结果中）  共阻塞 1 个进程\n"
        "└─ 85  hr_user  HR-PC07  人事管理系统  4.2 秒 LCK_M_U  锁定对象：ERP 键：无权限或对象已删除  delete from 会话缓存 where 过期 < getdate()\n"
        "\n"
        "86（循环阻塞）  erp_app  ERP-APP03  订单服务  1.8 秒 LCK_M_X  锁定对象：ERP 键：无权限或对象已删除  共阻塞 1 个进程  update 库存 set 数量 = 0 where 商品编号 = 'C-3003'\n"
        "└─ 87（循环阻塞）  erp_app  ERP-APP04  订单服务  1.7 秒 LCK_M_X  锁定对象：ERP 键：无权限或对象已删除  update 订单 set 状态 = 4 where 订单号 = 1002\n"
        "\n"
        "-4：无法确定闩锁的持有者  共阻塞 1 个进程\n"
        "└─ 83  report  BI-SRV  报表中心  850 毫秒 PAGELATCH_EX  锁定对象：tempdb 页 1:103：无权限或对象已删除  insert into 日志(内容) values (N'月结')\n"
        "\n"
        "84（自身阻塞）  report  BI-SRV  报表中心  3.1 秒 CXPACKET  select 地区, count(*) from 销售明细 group by 地区\n"));

    // Cut to the terminal's width, box-drawing prefix included.
    env.insert("COLUMNS", "40");
    const Run narrow = runTool({"--tree", server.address()}, env);
    for (const QString &line : QString::fromUtf8(narrow.out).split('\n'))
        QVERIFY2(displayWidth(line) <= 40, qPrintable(line));
}

void TestCli::writesRowsWithChainsAsJson()
{
    StandinServer server;
    QString error;
    QVERIFY2(server.start(QStringLiteral("parallel.json"), &error), qPrintable(error));
    // The tcp: prefix is accepted, and the server field echoes the address exactly as it was
    // given.
    const QString address = QStringLiteral("tcp:") + server.address();
    const Run run = runTool({"--json", address});
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QVERIFY(run.out.endsWith("}\n"));
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(run.out, &parseError);
    QVERIFY2(!document.isNull(), qPrintable(parseError.errorString()));
    const QJsonObject root = document.object();
    QCOMPARE(root.value("server").toString(), address);
    QVERIFY(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}$"))
                .match(root.value("snapshot_time").toString()).hasMatch());
    QCOMPARE(root.value("warnings").toArray(), QJsonArray());

    // Every result row in result order, the 19 columns under their own names first.
    const QJsonArray rows = root.value("rows").toArray();
    const Run tsv = runTool({"--tsv", address});
    // --tsv prints a header plus one line per row, so its newline count minus one is the row
    // count.
    QCOMPARE(rows.size(), tsv.out.count('\n') - 1);
    QHash<int, QJsonObject> bySpid;
    for (const QJsonValue &value : rows) {
        const QJsonObject row = value.toObject();
        for (const QString &column : Sql::resultColumns())
            QVERIFY2(row.contains(column), qPrintable(column));
        // The spid comes out as a JSON number and the login time as a string.
        QVERIFY(row.value("进程ID").isDouble());
        QVERIFY(row.value("登陆时间").isString());
        bySpid.insert(row.value("进程ID").toInt(), row);
    }
    // 70 runs in parallel (its threads wait on 70 itself) and blocks 71, which blocks 72.
    QCOMPARE(bySpid[70].value("head").toInt(), 70);
    QCOMPARE(bySpid[70].value("depth").toInt(), 0);
    QCOMPARE(bySpid[70].value("blocked_total").toInt(), 2);
    QCOMPARE(bySpid[72].value("head").toInt(), 70);
    QCOMPARE(bySpid[72].value("depth").toInt(), 2);
    QCOMPARE(bySpid[72].value("blocked_total").toInt(), 0);
    // The victim's wait, type and resource come through from the scenario unchanged.
    QCOMPARE(bySpid[72].value("wait_ms").toInt(), 20150);
    QCOMPARE(bySpid[72].value("wait_type").toString(), QStringLiteral("LCK_M_S"));
    QVERIFY(bySpid[72].value("wait_resource").toString().startsWith(QStringLiteral("KEY:")));
    QVERIFY(bySpid[72].value("last_batch").isString());
}

void TestCli::namesObjectsAndCausesInJson()
{
    StandinServer server;
    QVERIFY(server.start(QStringLiteral("--demo")));
    const Run run = runTool({"--json", server.address()});
    QVERIFY2(run.exitCode == 0, run.err.constData());
    const QJsonObject root = QJsonDocument::fromJson(run.out).object();
    QCOMPARE(root.value("warnings").toArray(), QJsonArray());
    QHash<int, QJsonObject> bySpid;
    for (const QJsonValue &value : root.value("rows").toArray())
        bySpid.insert(value.toObject().value("进程ID").toInt(), value.toObject());

    // The head idles in an old transaction; its victim waits on a key named in full.
    const QJsonObject head = bySpid[53];
    // The head's cause and isolation text are compared character for character.
    QCOMPARE(head.value("cause").toString(),
             QStringLiteral("空闲 25 分 17 秒，2 个未提交的事务；最早的事务已开始 25 分 31 秒"));
    QCOMPARE(head.value("transaction_begin").toString(), QStringLiteral("2026-12-13 08:46:58.120"));
    QCOMPARE(head.value("isolation").toString(), QStringLiteral("已提交读"));
    QVERIFY(head.value("object").isNull());
    QVERIFY(head.value("statement_full").isNull()); // no longer than the procedure's
    const QJsonObject object = bySpid[54].value("object").toObject();
    // The object has all six keys, and a detail with no value is present as null.
    QCOMPARE(object, (QJsonObject{{"database", "ERP"}, {"schema", "dbo"}, {"name", "订单"}, {"index", "PK_订单"},
                                  {"granularity", "键"}, {"detail", QJsonValue()}}));
    // A victim waiting on a lock has no cause of its own.
    QVERIFY(bySpid[54].value("cause").isNull());
    QCOMPARE(bySpid[61].value("object").toObject().value("granularity").toString(), QStringLiteral("行"));

    // Fixed-width text loses its padding in JSON alone; --tsv keeps every byte.
    QCOMPARE(head.value("进程状态").toString(), QStringLiteral("sleeping"));
    const Run tsv = runTool({"--tsv", server.address()});
    // --tsv keeps the fixed-width status with its trailing spaces.
    QVERIFY(tsv.out.contains("\tsleeping                      \t"));
}

void TestCli::watchAppendsSnapshotsToAPipe()
{
    StandinServer server;
    QVERIFY(server.start(QStringLiteral("--demo")));
    // An interval of 0.2 s with a count of 2 asks for exactly two snapshots, then exit.
    const Run tsv = runTool({"--tsv", "--watch", "0.2", "--count", "2", server.address()});
    QVERIFY2(tsv.exitCode == 0, tsv.err.constData());
    const QList<QByteArray> lines = tsv.out.trimmed().split('\n');
    QVERIFY(lines[0].startsWith("snapshot_time\tid\t标志"));
    // The header is written once, not once per snapshot.
    QCOMPARE(tsv.out.count("snapshot_time"), 1);
    QSet<QByteArray> times;
    for (const QByteArray &line : lines.mid(1)) {
        const QByteArray time = line.left(line.indexOf('\t'));
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}$"))
                     .match(QString::fromLatin1(time)).hasMatch(), line.constData());
        times.insert(time);
    }
    // Two distinct times, one per snapshot, each stamped on every row of its snapshot.
    QCOMPARE(times.size(), 2);
    QCOMPARE(lines.size() - 1, 2 * 6); // the demo's six sessions, twice

    const Run print = runTool({"--print", "--watch", "0.2", "--count", "2", server.address()});
    QVERIFY2(print.exitCode == 0, print.err.constData());
    // --print heads each snapshot with "=== ": the first at the very start and the second after a
    // newline.
    QCOMPARE(print.out.count("\n=== "), 1);
    QVERIFY(print.out.startsWith("=== "));
    QVERIFY(!print.out.contains("\x1b")); // no redrawing into a pipe

    const Run json = runTool({"--json", "--watch", "0.2", "--count", "2", server.address()});
    const QList<QByteArray> objects = json.out.trimmed().split('\n');
    // --json writes one compact object per line, one per snapshot.
    QCOMPARE(objects.size(), 2);
    for (const QByteArray &object : objects)
        QVERIFY(QJsonDocument::fromJson(object).isObject());
}

void TestCli::queriesSeveralServersAndReportsEachFailure()
{
    StandinServer first;
    StandinServer second;
    QVERIFY(first.start(QStringLiteral("chain.json")));
    QVERIFY(second.start(QStringLiteral("--demo")));
    // Nothing listens on port 1 of the loopback address: refused at once.
    const QString refused = QStringLiteral("127.0.0.1,1");
    // The unreachable server sits between the two good ones; the run still reports both good
    // servers and exits 1.
    const Run run = runTool({"--tsv", second.address(), refused, first.address()});
    QCOMPARE(run.exitCode, 1);
    // The failure line on stderr begins with the failing address.
    QVERIFY2(run.err.startsWith(refused.toUtf8() + ": "), run.err.constData());
    const QList<QByteArray> lines = run.out.trimmed().split('\n');
    QVERIFY(lines[0].startsWith("server\tid\t"));
    // One header line, whose first column is the server.
    QCOMPARE(run.out.count("server\t"), 1);
    // Grouped per server in the order given: the demo's six rows, then the chain's three.
    QCOMPARE(lines.size(), 1 + 6 + 3);
    // Each row starts with its server's address: rows 1 to 6 from second and rows 7 to 9 from
    // first.
    for (int i = 1; i < lines.size(); ++i)
        QVERIFY(lines[i].startsWith((i <= 6 ? second.address() : first.address()).toUtf8() + '\t'));
}

void TestCli::warnsWhenTheLoginSeesOnlyItself_data()
{
    // The same check runs once for each output mode.
    QTest::addColumn<QString>("mode");
    QTest::newRow("print") << "--print";
    QTest::newRow("tsv") << "--tsv";
    QTest::newRow("tree") << "--tree";
    QTest::newRow("json") << "--json";
}

void TestCli::warnsWhenTheLoginSeesOnlyItself()
{
    QFETCH(QString, mode);
    StandinServer server;
    QString error;
    QVERIFY2(server.start(QStringLiteral("no-view-state.json"), &error), qPrintable(error));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A login that the scenario lets in but that cannot see other sessions.
    env.insert("MORVANE_USER", "monitor");
    env.insert("MORVANE_PASSWORD", "Monitor-Only-2026");
    const Run run = runTool({mode, server.address()}, env);
    QVERIFY2(run.exitCode == 0, run.err.constData());
    // The run still exits 0, and every mode warns on stderr.
    QVERIFY2(run.err.contains("VIEW SERVER STATE"), run.err.constData());
    if (mode == QLatin1String("--json")) {
        // --json also carries the warning in its warnings array, exactly once.
        const QJsonArray warnings = QJsonDocument::fromJson(run.out).object().value("warnings").toArray();
        QCOMPARE(warnings.size(), 1);
        QVERIFY(warnings[0].toString().contains(QStringLiteral("VIEW SERVER STATE")));
    }
    // The tree must not print the no-blocking message when the login simply cannot see other
    // sessions.
    if (mode == QLatin1String("--tree"))
        QVERIFY(!run.out.contains("没有会话被阻塞"));
}

// The tests need no GUI, only a core application.
QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
