#include "standinserver.h"
#include "toolrun.h"

#include <QJsonArray>
#include <QtTest>

namespace {

// The demo with `server` keys added or replaced.
QByteArray demo(const QJsonObject &server)
{
    // Resolved from the build's test data folder.
    QFile file(QStringLiteral(MORVANE_TEST_DATA_DIR "/../../standin/scenarios/demo.json"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
    QJsonObject model = root.value("server").toObject();
    // Each given key replaces or adds a key of the scenario's server object, so an empty object
    // leaves the demo as it is.
    for (auto it = server.begin(); it != server.end(); ++it)
        model.insert(it.key(), it.value());
    // Written back because model is a copy.
    root.insert("server", model);
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

// The demo on a readable secondary: 63's report holds a schema-stability lock on 报表库's
// 销售, which the redo thread (30, DB STARTUP) needs to replay a schema change.
QByteArray secondary(const QJsonArray &denied = {})
{
    // The denied views pass through demo, so they apply to this scenario too.
    QJsonObject root = QJsonDocument::fromJson(demo({{"denied_views", denied}})).object();
    QJsonObject names = root.value("databases").toObject();
    // Maps database id 7 to its name, which the output prints as the database of 销售.
    names.insert("7", QStringLiteral("报表库"));
    root.insert("databases", names);
    QJsonObject server = root.value("server").toObject();
    QJsonObject databases = server.value("databases").toObject();
    // Redo state for database 7. 12800 KB is 12.5 MB, which the expected text renders as 13 MB,
    // and 95 s appears as the lag.
    databases.insert("7", QJsonObject{
        {"availability_group", QJsonObject{{"redo_queue_kb", 12800}, {"lag_seconds", 95}}},
        {"tables", QJsonArray{QJsonObject{{"object_id", 1013578649}, {"name", QStringLiteral("销售")},
                                          {"indexes", QJsonArray{QJsonObject{{"index_id", 1}, {"hobt_id", qint64(72057594047102976)}}}}}}}});
    server.insert("databases", databases);
    QJsonObject facts = server.value("sessions").toObject();
    // Session 30's facts: command DB STARTUP, waiting for a schema-modify lock on the object 销售,
    // which is the part that marks it as a redo thread.
    facts.insert("30", QJsonObject{{"command", "DB STARTUP"},
                                   {"waits_on", QJsonObject{{"table", QStringLiteral("dbo.销售")}, {"resource", "OBJECT"}, {"mode", "SCH_M"}}}});
    server.insert("sessions", facts);
    root.insert("server", server);
    QJsonArray sessions = root.value("sessions").toArray();
    // blocked 0 makes 63 a chain head in database 7.
    sessions.append(QJsonObject{{"spid", 63}, {"kpid", 7101}, {"blocked", 0}, {"dbid", 7}, {"loginame", "bi"},
                                {"login_time", "2026-12-13 09:00:00.000"}, {"status", "runnable"},
                                {"inputbuffer", QStringLiteral("SELECT 区域, SUM(金额) FROM 销售 GROUP BY 区域")}});
    // Blocked by 63, not a user process, and with no input buffer.
    sessions.append(QJsonObject{{"spid", 30}, {"kpid", 3001}, {"blocked", 63}, {"dbid", 7}, {"loginame", "sa"},
                                {"login_time", "2026-12-13 06:00:00.000"}, {"status", "suspended"},
                                {"is_user_process", false}, {"inputbuffer", QJsonValue()}});
    root.insert("sessions", sessions);
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

// The tree's line of session `spid` (its head's or a victim's).
QByteArray lineOf(const QByteArray &tree, int spid)
{
    // Victim lines begin with a two-byte prefix ended by the first space, and that prefix is
    // dropped before matching. The full line, prefix included, is what gets returned.
    for (const QByteArray &line : tree.split('\n')) {
        const QByteArray bare = line.startsWith("\xe2\x94") ? line.mid(line.indexOf(' ') + 1) : line;
        // The two spaces keep spid 6 from matching a line "60  …".
        if (bare.startsWith(QByteArray::number(spid) + "  "))
            return line;
    }
    // No such session gives an empty line. Contains checks on it then fail, while negative checks
    // on it pass.
    return {};
}

} // namespace

// What the server keeps besides the chains: who holds the version store (head 60, in a
// database with read-committed snapshot) and escalation on the table 62 waits on.
class TestCliMemories : public QObject
{
    Q_OBJECT

private slots:
    void showsVersionStoreAndEscalation_data();
    void showsVersionStoreAndEscalation();
    void jsonCarriesBoth();
    void showsBlockedRedoAsVictim_data();
    void showsBlockedRedoAsVictim();
    void recorderCountsBlockedRedo();
};

void TestCliMemories::showsVersionStoreAndEscalation_data()
{
    QTest::addColumn<QJsonObject>("server");
    QTest::addColumn<QString>("head60");   // expected in 60's line ("" for no version-store clause)
    QTest::addColumn<QString>("victim62"); // expected in 62's line
    QTest::addColumn<QString>("warning");  // expected on stderr, "" for none

    // 1800 MB matches the reserved_kb of 1843200 (1800 × 1024) checked in jsonCarriesBoth.
    const QString both = QStringLiteral("保留版本存储 411 秒，tempdb 版本存储 1800 MB");
    const QString escalated = QStringLiteral("锁定对象：人事.dbo.payroll 表；表锁升级 3 次（尝试 5 次，LOCK_ESCALATION = TABLE）");
    QTest::newRow("both-read") << QJsonObject() << both << escalated << QString();
    // With version 13 and build 4001, the tempdb size clause is absent and the seconds clause is
    // followed directly by the two-space separator.
    QTest::newRow("space-view-before-2016-sp2")
        << QJsonObject{{"version", 13}, {"build", 4001}} << QStringLiteral("保留版本存储 411 秒  ") << escalated
        << QString();
    // A denied version-store view drops the whole clause from 60's line and adds a warning.
    QTest::newRow("version-store-denied")
        << QJsonObject{{"denied_views", QJsonArray{"dm_tran_version_store_space_usage"}}} << QString() << escalated
        << QStringLiteral("版本存储读取失败：无权限");
    // A denied escalation view keeps the locked object and replaces the counts with a permission
    // marker.
    QTest::newRow("escalation-denied")
        << QJsonObject{{"denied_views", QJsonArray{"dm_db_index_operational_stats"}}} << both
        << QStringLiteral("锁定对象：人事.dbo.payroll 表；表锁升级：无权限") << QStringLiteral("锁升级读取失败：无权限");
}

void TestCliMemories::showsVersionStoreAndEscalation()
{
    QFETCH(QJsonObject, server);
    QFETCH(QString, head60);
    QFETCH(QString, victim62);
    QFETCH(QString, warning);
    StandinServer standin;
    QString error;
    QVERIFY2(standin.startWithJson(demo(server), &error), qPrintable(error));
    const Run run = runTool({"--tree", standin.address()});
    QVERIFY2(run.exitCode == 0, run.err.constData());
    const QString line60 = QString::fromUtf8(lineOf(run.out, 60));
    // A refused read marks only its own part: the rest of the cause and the objects stay.
    QVERIFY2(line60.contains(QStringLiteral("隔离级别：可序列化")), qPrintable(line60));
    if (head60.isEmpty())
        QVERIFY2(!line60.contains(QStringLiteral("保留版本存储")), qPrintable(line60));
    else
        QVERIFY2(line60.contains(head60), qPrintable(line60));
    const QString line62 = QString::fromUtf8(lineOf(run.out, 62));
    QVERIFY2(line62.contains(victim62), qPrintable(line62));
    // A row lock is no table lock: no escalation there.
    const QString line61 = QString::fromUtf8(lineOf(run.out, 61));
    // 61 waits on a row in 人事, so its line names the object but never an escalation.
    QVERIFY2(line61.contains(QStringLiteral("锁定对象：人事")) && !line61.contains(QStringLiteral("表锁升级")),
             qPrintable(line61));
    QVERIFY(!lineOf(run.out, 54).contains("表锁升级"));
    if (warning.isEmpty())
        QVERIFY2(!run.err.contains("读取失败"), run.err.constData());
    else
        QVERIFY2(QString::fromUtf8(run.err).contains(warning), run.err.constData());
}

void TestCliMemories::jsonCarriesBoth()
{
    StandinServer standin;
    QString error;
    QVERIFY2(standin.startWithJson(demo({}), &error), qPrintable(error));
    const Run run = runTool({"--json", standin.address()});
    QVERIFY2(run.exitCode == 0, run.err.constData());
    const QJsonObject root = QJsonDocument::fromJson(run.out).object();
    const QJsonObject store = root.value("version_store").toObject();
    // 1843200 KB is the 1800 MB shown in the tree.
    QCOMPARE(store.value("reserved_kb").toInteger(), 1843200);
    const QJsonArray holders = store.value("sessions").toArray();
    QCOMPARE(holders.size(), 1);
    QCOMPARE(holders.first().toObject().value("session_id").toInteger(), 60);
    // Exactly one holder, session 60, with the same 411 s as the text.
    QCOMPARE(holders.first().toObject().value("elapsed_seconds").toInteger(), 411);
    int escalations = 0;
    for (const QJsonValue &row : root.value("rows").toArray()) {
        const QJsonObject escalation = row.toObject().value("object").toObject().value("lock_escalation").toObject();
        if (escalation.isEmpty())
            continue;
        ++escalations;
        // Only the table-lock row carries lock_escalation. Its wait resource begins with the 7
        // characters "OBJECT:".
        QCOMPARE(row.toObject().value("wait_resource").toString().left(7), QStringLiteral("OBJECT:"));
        QCOMPARE(escalation.value("promotions").toInteger(), 3);
        QCOMPARE(escalation.value("attempts").toInteger(), 5);
        QCOMPARE(escalation.value("mode").toString(), QStringLiteral("TABLE"));
    }
    // A single row carries escalation data, so row locks add nothing.
    QCOMPARE(escalations, 1);
}

void TestCliMemories::showsBlockedRedoAsVictim_data()
{
    QTest::addColumn<QJsonArray>("denied");
    QTest::addColumn<QString>("redo");
    QTest::addColumn<QString>("warning");
    // 95 s and 13 MB come from secondary's lag_seconds and redo_queue_kb (12800 KB).
    QTest::newRow("lag-read") << QJsonArray() << QStringLiteral("重做线程被阻塞（库 报表库，落后 95 秒，重做队列 13 MB）")
                              << QString();
    // Denying the replica-state view replaces the lag with a permission note and warns on stderr.
    QTest::newRow("lag-denied") << QJsonArray{"dm_hadr_database_replica_states"}
                                << QStringLiteral("重做线程被阻塞（库 报表库，延迟未能读取：无权限）")
                                << QStringLiteral("重做延迟读取失败：无权限");
}

void TestCliMemories::showsBlockedRedoAsVictim()
{
    QFETCH(QJsonArray, denied);
    QFETCH(QString, redo);
    QFETCH(QString, warning);
    StandinServer standin;
    QString error;
    QVERIFY2(standin.startWithJson(secondary(denied), &error), qPrintable(error));
    const Run tree = runTool({"--tree", standin.address()});
    QVERIFY2(tree.exitCode == 0, tree.err.constData());
    const QString head = QString::fromUtf8(lineOf(tree.out, 63));
    const QString victim = QString::fromUtf8(lineOf(tree.out, 30));
    // 63 heads a chain of exactly one blocked process: the redo thread.
    QVERIFY2(head.contains(QStringLiteral("共阻塞 1 个进程")), qPrintable(head));
    // The wait type and object come first, and the redo clause follows after two spaces.
    QVERIFY2(victim.contains(QStringLiteral("LCK_M_SCH_M  锁定对象：报表库.dbo.销售 表  ") + redo), qPrintable(victim));
    // A schema lock is never an escalation's; a user session is no redo thread.
    QVERIFY(!victim.contains(QStringLiteral("表锁升级")));
    // 62 is a user session, so it never gets the redo mark.
    QVERIFY(!lineOf(tree.out, 62).contains("重做线程"));
    if (warning.isEmpty())
        QVERIFY2(!tree.err.contains("读取失败"), tree.err.constData());
    else
        QVERIFY2(QString::fromUtf8(tree.err).contains(warning), tree.err.constData());

    const Run json = runTool({"--json", standin.address()});
    QVERIFY2(json.exitCode == 0, json.err.constData());
    QStringList marked;
    // Collects "spid clause" for each JSON row that has redo_blocked, keyed by the process-ID
    // field.
    for (const QJsonValue &row : QJsonDocument::fromJson(json.out).object().value("rows").toArray())
        if (row.toObject().contains("redo_blocked"))
            marked << QString::number(row.toObject().value(QStringLiteral("进程ID")).toInt()) + QLatin1Char(' ')
                          + row.toObject().value("redo_blocked").toString();
    // Only session 30 is marked, with the same clause as the tree.
    QCOMPARE(marked, QStringList{QStringLiteral("30 ") + redo});
}

void TestCliMemories::recorderCountsBlockedRedo()
{
    StandinServer standin;
    QString error;
    QVERIFY2(standin.startWithJson(secondary(), &error), qPrintable(error));
    QTemporaryDir home;
    const QString textfile = home.filePath(QStringLiteral("metrics.prom"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Keeps anything the recorder stores under XDG_STATE_HOME inside the temporary folder.
    env.insert(QStringLiteral("XDG_STATE_HOME"), home.path());
    QProcess recorder;
    recorder.setProcessEnvironment(env);
    // Samples every second and writes metrics to the text file, so a value should show up well
    // within the 20 s timeout.
    recorder.start(QStringLiteral(MORVANE_TOOL_PATH), {QStringLiteral("--record"), QStringLiteral("--interval"),
                                                        QStringLiteral("1"), QStringLiteral("--metrics-textfile"),
                                                        textfile, standin.address()});
    QVERIFY(recorder.waitForStarted());
    // Rereads the file on each poll. A file not yet written reads as empty.
    const auto text = [&textfile] {
        QFile file(textfile);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    // 30 has waited 15 s (the demo's waits) in each sample.
    const QByteArray line = "mssql_redo_blocked_seconds{server=\"" + standin.address().toUtf8() + "\"} 15\n";
    QTRY_VERIFY_WITH_TIMEOUT(text().contains(line), 20000);
    // On Unix, terminate sends SIGTERM, and the recorder has to stop within 20 s with status 0.
    recorder.terminate();
    QVERIFY(recorder.waitForFinished(20000));
    QCOMPARE(recorder.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestCliMemories)
#include "tst_climemories.moc"
