/*
 * Exercises StandinServer end to end with the db-lib Client and, when installed, the tsql tool.
 * The tests cover running the lock query script, the p_lockinfo listing for each process-table
 * scenario, the server's errors for catalogue and creation statements, refused logins, and how
 * literal kind and column type in the created procedure affect Chinese text. They also cover
 * cancelling a delayed reply by attention and a generated set of 200 sessions. Each test starts
 * its own server from a scenario file or inline JSON, opens a fresh client, and checks the g_
 * lists the client's message handler filled. Sql supplies the creation script, existence query and
 * result columns the server is expected to match.
 */
#include "dblibclient.h"
#include "sqltext.h"
#include "standinserver.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

class tst_Standin : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The creation script is a resource of the static lockquery library.
        Q_INIT_RESOURCE(lockquery);
        // Fails once here if the resource was not linked, rather than in each test that builds a
        // script.
        QVERIFY(!Sql::creationScript().isEmpty());
    }
    void cleanupTestCase() { dbexit(); }
    void tsqlRunsTheLockQuery();
    void lockInfoFollowsTheProcessTable_data();
    void lockInfoFollowsTheProcessTable();
    void statementsGetTheServersErrors_data();
    void statementsGetTheServersErrors();
    void loginIsRefused_data();
    void loginIsRefused();
    void codePageOfTheCreatedTextDecidesChinese_data();
    void codePageOfTheCreatedTextDecidesChinese();
    void attentionCancelsADelayedReply();
    void generatedSessionsAreListed();
};

void tst_Standin::tsqlRunsTheLockQuery()
{
    const QString tsql = QStandardPaths::findExecutable(QStringLiteral("tsql"));
    // Without tsql on PATH the test is skipped, not failed.
    if (tsql.isEmpty())
        QSKIP("tsql (freetds-bin) is not installed");
    StandinServer server;
    QString error;
    QVERIFY2(server.start(QStringLiteral("--demo"), &error), qPrintable(error));
    QProcess process;
    process.start(tsql, {QStringLiteral("-H"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                         QString::number(server.port()), QStringLiteral("-U"), QStringLiteral("sa"),
                         QStringLiteral("-P"), password()});
    QVERIFY(process.waitForStarted());
    // The creation statement, existence query and exec are sent as separate batches, each ended by
    // go, and then exit. Closing the write channel lets tsql reach the end of its input.
    process.write((Sql::creationStatement(Sql::creationScript()) + QStringLiteral("\ngo\n")
                   + Sql::existenceQuery() + QStringLiteral("\ngo\nexec p_lockinfo\ngo\nexit\n"))
                      .toUtf8());
    process.closeWriteChannel();
    QVERIFY(process.waitForFinished(20000));
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    QVERIFY2(out.contains(QStringLiteral("p_lockinfo")), qPrintable(out));
    QVERIFY2(out.contains(QStringLiteral("死锁的进程")), qPrintable(out));
    QVERIFY(out.contains(QStringLiteral("|_牺牲品_>")));
    // The demo listing has six rows and p_lockinfo returns status 0; no Msg line means the server
    // raised no error.
    QVERIFY(out.contains(QStringLiteral("(6 rows affected)")));
    QVERIFY(out.contains(QStringLiteral("(return status = 0)")));
    QVERIFY(!out.contains(QStringLiteral("Msg ")));

    // The server's log records the login but shows the password only as (given); the real password
    // must appear nowhere in it.
    const QByteArray log = server.log();
    QVERIFY(log.contains("\"kind\":\"login\""));
    QVERIFY(log.contains("\"password\":\"(given)\""));
    QVERIFY(!log.contains(password().toUtf8()));
    QVERIFY(log.contains("exec p_lockinfo"));
}

void tst_Standin::lockInfoFollowsTheProcessTable_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QString>("call");
    QTest::addColumn<QStringList>("spids");
    QTest::addColumn<QStringList>("ids");
    QTest::addColumn<QStringList>("flags");
    QTest::addColumn<QStringList>("statementsStart");
    QTest::addColumn<QList<int>>("messages");

    const QString head = QStringLiteral("死锁的进程");
    const QString victim = QStringLiteral("|_牺牲品_>");
    const QString normal = QStringLiteral("正常的进程");
    // Nothing blocks, so every session, including the caller's own 51, is listed with the normal
    // flag and numbered 1 to 5. Spid 54 has no statement and reads <null>.
    QTest::newRow("nothing-blocks-lists-everyone-and-the-caller")
        << "nothing-blocks.json" << "exec p_lockinfo" << QStringList{"51", "52", "53", "54", "55"}
        << QStringList{"1", "2", "3", "4", "5"} << QStringList{normal, normal, normal, normal, normal}
        << QStringList{"exec p_lockinfo", "select * from 客户", "SELECT TOP 10", "<null>", "exec dbo.月结报表"}
        << QList<int>{};
    // One head, 52, followed by its two victims, numbered 1 to 3.
    QTest::newRow("chain-a-blocks-b-blocks-c")
        << "chain.json" << "exec p_lockinfo" << QStringList{"52", "53", "54"} << QStringList{"1", "2", "3"}
        << QStringList{head, victim, victim}
        << QStringList{"begin tran\nupdate 库存", "UPDATE stock", "select 数量"} << QList<int>{};
    // Two heads, each followed by its own victims: 60 with 61 and 62, then 70 with 71.
    QTest::newRow("two-heads-numbered-head-then-victims")
        << "two-heads.json" << "exec p_lockinfo" << QStringList{"60", "61", "62", "70", "71"}
        << QStringList{"1", "2", "3", "4", "5"} << QStringList{head, victim, victim, head, victim}
        << QStringList{"BEGIN TRANSACTION", "select 姓名", "SELECT COUNT(*)", "delete from 会话缓存", "<null>"}
        << QList<int>{};
    // Here message 7955 is raised once, one row's statement reads <null>, and the other rows keep
    // their own statements.
    QTest::newRow("gone-session-keeps-the-others-paired")
        << "gone-session.json" << "exec p_lockinfo" << QStringList{"52", "53", "54", "55"}
        << QStringList{"1", "2", "3", "4"} << QStringList{head, victim, victim, victim}
        << QStringList{"begin tran", "<null>", "SELECT * FROM orders", "select 状态"} << QList<int>{7955};
    // A parallel session is listed once per thread row: ecid 0 and 3 as heads (blocked 0,
    // and their spid blocks others), ecid 1 and 2 as its own victims.
    QTest::newRow("parallel-session-heads-and-is-its-own-victim")
        << "parallel.json" << "exec p_lockinfo" << QStringList{"70", "70", "70", "70", "71", "72"}
        << QStringList{"1", "2", "3", "4", "5", "6"} << QStringList{head, head, victim, victim, victim, victim}
        << QStringList{"select 地区", "select 地区", "select 地区", "select 地区", "update 销售明细", "select top 10"}
        << QList<int>{};
    // Negative, self, missing and mutual blockers make victims only, numbered by blocker.
    QTest::newRow("odd-blockers-are-victims-without-heads")
        << "odd-blockers.json" << "exec p_lockinfo" << QStringList{"81", "82", "83", "84", "85", "86", "87"}
        << QStringList{"3", "2", "1", "4", "7", "6", "5"}
        << QStringList{victim, victim, victim, victim, victim, victim, victim}
        << QStringList{"update 订单", "select 数量", "insert into 日志", "select 地区", "delete from", "update 库存", "update 订单"}
        << QList<int>{};
    // With @show_spid_if_nolock = 0 and nothing blocked, no result set comes back at all: no
    // columns and no rows.
    QTest::newRow("no-lock-and-no-listing-returns-no-rows")
        << "nothing-blocks.json" << "exec p_lockinfo @show_spid_if_nolock = 0" << QStringList{} << QStringList{}
        << QStringList{} << QStringList{} << QList<int>{};
    // Positional arguments 0, 1 give the same listing as the chain row without arguments.
    QTest::newRow("positional-arguments")
        << "chain.json" << "exec p_lockinfo 0, 1" << QStringList{"52", "53", "54"} << QStringList{"1", "2", "3"}
        << QStringList{head, victim, victim}
        << QStringList{"begin tran", "UPDATE stock", "select 数量"} << QList<int>{};
}

void tst_Standin::lockInfoFollowsTheProcessTable()
{
    QFETCH(QString, scenario);
    QFETCH(QString, call);
    QFETCH(QStringList, spids);
    QFETCH(QStringList, ids);
    QFETCH(QStringList, flags);
    QFETCH(QStringList, statementsStart);
    QFETCH(QList<int>, messages);

    StandinServer server;
    QString error;
    QVERIFY2(server.start(scenario, &error), qPrintable(error));
    Client client;
    QVERIFY(client.open(server.port(), password()));
    // A stub body is enough, because the server answers exec p_lockinfo from the scenario's
    // process table once the procedure exists.
    QVERIFY(client.run(QStringLiteral("create proc p_lockinfo as set nocount on")).ok);
    const Result r = client.run(call);
    QVERIFY(r.ok);
    QCOMPARE(g_messages, messages);
    // One 2528 notice per listed row, less one per 7955. For example, gone-session expects 4 - 1 =
    // 3.
    QCOMPARE(g_dbccNotices, spids.size() - messages.count(7955));
    // The input buffers are read through exec() text, so no message names the procedure.
    QCOMPARE(g_messageProcedures.join(QString()), QString());
    if (spids.isEmpty()) {
        // With no rows there is no result set, so no columns were read.
        QVERIFY(r.columns.isEmpty());
        return;
    }
    QCOMPARE(r.columns, Sql::resultColumns());
    QCOMPARE(columnValues(r, QStringLiteral("进程ID")), spids);
    QCOMPARE(columnValues(r, QStringLiteral("id")), ids);
    QCOMPARE(columnValues(r, QStringLiteral("标志")), flags);
    const int statement = column(r, QStringLiteral("进程的SQL语句"));
    for (int i = 0; i < r.rows.size(); ++i)
        QVERIFY2(r.rows.at(i).at(statement).startsWith(statementsStart.at(i)), qPrintable(r.rows.at(i).at(statement)));
    // nchar columns come padded to their length, as the server's process table has them.
    QCOMPARE(r.rows.first().at(column(r, QStringLiteral("进程状态"))).size(), 30);
}

void tst_Standin::statementsGetTheServersErrors_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QString>("statement");
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("rows");

    const QString upperCaseQuery = QStringLiteral("select name from sysobjects where NAME = 'p_lockinfo' and type='p'");
    // In the case-sensitive scenario, NAME does not match the catalogue's spelling and gives 207.
    // rows is -1 wherever an error is expected, since rows are checked only when error is 0.
    QTest::newRow("cs-upper-column") << "case-sensitive.json" << upperCaseQuery << 207 << -1;
    // Sql::existenceQuery spells names as the catalogue does, so it runs in either collation and
    // finds nothing where no procedure exists.
    QTest::newRow("cs-catalogue-spelling") << "case-sensitive.json" << Sql::existenceQuery() << 0 << 0;
    QTest::newRow("ci-upper-column") << "chain.json" << upperCaseQuery << 0 << 0;
    // foreign-proc.json already holds a p_lockinfo, so the query finds one row and creating it
    // again gives 2714.
    QTest::newRow("ci-finds-foreign") << "foreign-proc.json" << upperCaseQuery << 0 << 1;
    QTest::newRow("ci-catalogue-spelling-finds") << "foreign-proc.json" << Sql::existenceQuery() << 0 << 1;
    QTest::newRow("unknown-procedure") << "chain.json" << "exec p_lockinfo" << 2812 << -1;
    QTest::newRow("create-existing") << "foreign-proc.json" << "create proc p_lockinfo as select 1" << 2714 << -1;
    // The no-create-permission scenario answers a creation with 262.
    QTest::newRow("create-denied") << "no-create-permission.json" << "create proc p_lockinfo as select 1" << 262 << -1;
    // An unclosed quote or parenthesis in the creation text gives 102, even after a blank line and
    // a comment with CRLF endings.
    QTest::newRow("create-unbalanced-quote")
        << "chain.json" << "create proc p_lockinfo as select 'abc from x" << 102 << -1;
    QTest::newRow("create-unbalanced-parenthesis")
        << "chain.json" << "\r\n-- 注释\r\ncreate proc p_lockinfo as select (1" << 102 << -1;
    // Text that is no statement the server knows also gives 102.
    QTest::newRow("not-a-creation") << "chain.json" << "hello world" << 102 << -1;
    // An unknown named parameter gives 8145.
    QTest::newRow("unknown-parameter") << "no-result-set.json" << "exec p_lockinfo @nope = 1" << 8145 << -1;
    // exec of the existing foreign procedure returns 2 rows.
    QTest::newRow("foreign-proc-rows") << "foreign-proc.json" << "exec p_lockinfo" << 0 << 2;
    QTest::newRow("no-result-set") << "no-result-set.json" << "exec p_lockinfo" << 0 << 0;
    // A set option and a blank batch succeed with no messages and no rows.
    QTest::newRow("set-options") << "chain.json" << "set textsize 2147483647" << 0 << 0;
    QTest::newRow("blank-batch") << "chain.json" << "\r\n  \r\n" << 0 << 0;
}

void tst_Standin::statementsGetTheServersErrors()
{
    QFETCH(QString, scenario);
    QFETCH(QString, statement);
    QFETCH(int, error);
    QFETCH(int, rows);

    StandinServer server;
    QString message;
    QVERIFY2(server.start(scenario, &message), qPrintable(message));
    Client client;
    QVERIFY(client.open(server.port(), password()));
    const Result r = client.run(statement);
    // An expected error only has to be among the messages, so others may accompany it. Otherwise
    // there must be none and the row count must match; the message texts are printed on failure.
    if (error) {
        QVERIFY2(g_messages.contains(error), qPrintable(g_messageTexts.join(QLatin1Char('\n'))));
    } else {
        QVERIFY2(g_messages.isEmpty(), qPrintable(g_messageTexts.join(QLatin1Char('\n'))));
        QVERIFY(r.ok);
        QCOMPARE(r.rows.size(), rows);
    }
}

void tst_Standin::loginIsRefused_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QString>("database");
    QTest::addColumn<QList<int>>("messages");
    QTest::newRow("wrong-password") << "wrong-password.json" << QString() << QList<int>{18456};
    // An unknown database gives 4060 and then 18456, in that order.
    QTest::newRow("unknown-database") << "chain.json" << "nosuchdb" << QList<int>{4060, 18456};
}

void tst_Standin::loginIsRefused()
{
    QFETCH(QString, scenario);
    QFETCH(QString, database);
    QFETCH(QList<int>, messages);
    StandinServer server;
    QString error;
    QVERIFY2(server.start(scenario, &error), qPrintable(error));
    Client client;
    // open must fail. The handler collects the messages during dbopen, and the last one's text
    // names sa.
    QVERIFY(!client.open(server.port(), password(), database));
    QCOMPARE(g_messages, messages);
    QVERIFY(g_messageTexts.last().contains(QStringLiteral("Login failed for user 'sa'.")));
}

void tst_Standin::codePageOfTheCreatedTextDecidesChinese_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("headFlag");
    QTest::addColumn<QString>("headStatement");

    // plain uses a non-N literal for the flag with an nvarchar(max) EventInfo, national the same
    // with an N literal, and textColumn an N literal with a Text EventInfo.
    const QString plain = QStringLiteral("create proc p_lockinfo as select 标志='死锁的进程' "
                                         "create table #t1(EventInfo nvarchar(max))");
    const QString national = QStringLiteral("create proc p_lockinfo as select 标志=N'死锁的进程' "
                                            "create table #t1(EventInfo nvarchar(max))");
    const QString textColumn = QStringLiteral("create proc p_lockinfo as select 标志=N'死锁的进程' "
                                              "create table #t1(EventInfo Text)");
    // Under latin1.json a plain literal cannot keep the five-character flag, which comes back as
    // five question marks, while the statement read into nvarchar(max) keeps its Chinese.
    QTest::newRow("plain-literals-latin1") << "latin1.json" << plain << "?????"
                                           << "update 库存 set 数量 = 0 where 仓库 = N'北京' -- café";
    QTest::newRow("national-literals-latin1") << "latin1.json" << national << "死锁的进程"
                                              << "update 库存 set 数量 = 0 where 仓库 = N'北京' -- café";
    QTest::newRow("text-column-latin1") << "latin1.json" << textColumn << "死锁的进程"
                                        << "update ?\? set ?\? = 0 where ?\? = N'?\?' -- café";
    // Under chain.json even plain literals keep the flag, and the head's statement is that
    // scenario's own.
    QTest::newRow("plain-literals-cp936") << "chain.json" << plain << "死锁的进程"
                                          << "begin tran\nupdate 库存 set 数量 = 数量 - 1 where 商品编号 = 'A-1001'";
}

void tst_Standin::codePageOfTheCreatedTextDecidesChinese()
{
    QFETCH(QString, scenario);
    QFETCH(QString, script);
    QFETCH(QString, headFlag);
    QFETCH(QString, headStatement);
    StandinServer server;
    QString error;
    QVERIFY2(server.start(scenario, &error), qPrintable(error));
    Client client;
    QVERIFY(client.open(server.port(), password()));
    QVERIFY(client.run(script).ok);
    const Result r = client.run(QStringLiteral("exec p_lockinfo"));
    QVERIFY(r.ok);
    QCOMPARE(r.rows.first().at(column(r, QStringLiteral("标志"))), headFlag);
    QCOMPARE(r.rows.first().at(column(r, QStringLiteral("进程的SQL语句"))), headStatement);
}

void tst_Standin::attentionCancelsADelayedReply()
{
    StandinServer server;
    QString error;
    QVERIFY2(server.start(QStringLiteral("exec-delay.json"), &error), qPrintable(error));
    Client client;
    QVERIFY(client.open(server.port(), password()));
    // A one-second timeout against the delayed reply of exec-delay.json makes run fail. Finishing
    // under 4000 ms shows the client did not wait out the reply.
    client.setTimeout(1);
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!client.run(QStringLiteral("exec p_lockinfo")).ok);
    QVERIFY(timer.elapsed() < 4000);
    // 0 lifts the limit again; dbsettime is process-wide, so leaving 1 would also bound later
    // runs.
    client.setTimeout(0);
    // The connection stays usable after the cancel.
    const Result r = client.run(QStringLiteral("select 1"));
    QVERIFY(r.ok);
    QCOMPARE(r.rows, QList<QStringList>{QStringList{"1"}});
    // The server logs the attention the timeout sent.
    QVERIFY(server.log().contains("\"kind\":\"attention\""));
}

void tst_Standin::generatedSessionsAreListed()
{
    StandinServer server;
    QString error;
    // Inline scenario: 200 generated sessions with statements of up to 300 bytes and seed 5.
    // include_connections is false, and 200 rows are expected.
    QVERIFY2(server.startWithJson(R"({"procedures": {"p_lockinfo": "standard"}, "include_connections": false,
        "generate": {"count": 200, "blocked_every": 0, "statement_bytes": 300, "seed": 5}})", &error),
             qPrintable(error));
    Client client;
    QVERIFY(client.open(server.port(), password()));
    const Result r = client.run(QStringLiteral("exec p_lockinfo"));
    QVERIFY(r.ok);
    QCOMPARE(r.rows.size(), 200);
    const int statement = column(r, QStringLiteral("进程的SQL语句"));
    for (const QStringList &row : r.rows) {
        const int bytes = int(row.at(statement).toUtf8().size());
        // Each statement must be more than 290 and at most 300 bytes in UTF-8.
        QVERIFY2(bytes > 290 && bytes <= 300, qPrintable(QString::number(bytes)));
    }
}

QTEST_GUILESS_MAIN(tst_Standin)
#include "tst_standin.moc"
