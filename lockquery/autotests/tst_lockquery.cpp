/*
 * Drives runLockQuery end to end against a StandinServer set up per test from JSON scenarios, plus
 * two tests that run only when an environment variable names a real server. Each test builds a
 * scenario with session() and scenario(), starts a server, runs the query through the shared
 * m_connection and m_resultSet, and then checks the result columns through column() and the
 * server's log of what was sent. That log holds one JSON entry per line. init() resets the
 * settings and closes both members before each test, so every test begins with a closed connection
 * and no open rows. A test that runs twice reuses the same connection object.
 */
#include "connection.h"
#include "dbsession.h"
#include "lockquery.h"
#include "resultset.h"
#include "sessioncontext.h"
#include "settings.h"
#include "sqltext.h"
#include "standinserver.h"

#include <QtTest>

namespace {

// A session row of the stand-in's process table.
QJsonObject session(int spid, int blocked, const QString &statement, const QString &login = "app")
{
    // Builds one process-table row. kpid is spid times ten and hostname is HOST plus the spid, so
    // session(60, 0, ...) yields kpid 600 and HOST60. A non-zero blocked names the blocking spid
    // and sets open_tran to 0; an unblocked session gets open_tran 1.
    return QJsonObject{{"spid", spid},
                       {"kpid", spid * 10},
                       {"blocked", blocked},
                       {"dbid", 1},
                       {"uid", 1},
                       {"loginame", login},
                       {"cpu", 5},
                       {"login_time", "2026-12-13 09:00:00.000"},
                       {"open_tran", blocked ? 0 : 1},
                       {"status", "sleeping"},
                       {"hostname", "HOST" + QString::number(spid)},
                       {"program_name", "prog"},
                       {"hostprocess", "1234"},
                       {"nt_domain", ""},
                       {"net_address", "0050569A0001"},
                       {"inputbuffer", statement}};
}

// Puts the sessions into the root object and keeps any other keys the caller passed in extra.
// include_connections is set to false only when the caller left it out, so a test can still turn
// it on. The result is compact JSON on one line.
QByteArray scenario(const QJsonArray &sessions, QJsonObject extra = {})
{
    extra.insert("sessions", sessions);
    if (!extra.contains("include_connections"))
        extra.insert("include_connections", false);
    return QJsonDocument(extra).toJson(QJsonDocument::Compact);
}

// Collects one named column's cells as trimmed display text, in record order, so they compare
// against plain string lists without surrounding spaces.
QStringList column(const ResultSet &qry, const QString &name)
{
    QStringList values;
    const int c = qry.fieldIndex(name);
    for (int r = 0; r < qry.recordCount(); ++r)
        values << ResultSet::displayText(qry.value(r, c)).trimmed();
    return values;
}

// These are the flag texts that rows carry in the flag column. Blocking sessions get head, waiting
// sessions get victim, and when nothing blocks every session gets normal.
const QString head = QStringLiteral("死锁的进程");
const QString victim = QStringLiteral("|_牺牲品_>");
const QString normal = QStringLiteral("正常的进程");

} // namespace

class TestLockQuery : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void createsProcedureOnlyWhenMissing();
    void runsTheProcedureWhenItsCreationFindsItThere();
    void readsOfItsOwnNeverWaitOnLocks();
    void judgesTheRightToSeeEverySession_data();
    void judgesTheRightToSeeEverySession();
    void runsAgainstARealServerWhenOneIsNamed();
    void batchGoesOnAfterAFailedInputBufferOnARealServer();
    void listsHeadsAndVictims_data();
    void listsHeadsAndVictims();
    void keepsRowsWhenASessionEndsBeforeItsStatementIsRead();
    void runsAForeignProcedureUnchanged();
    void failsAtTheStepThatFailed_data();
    void failsAtTheStepThatFailed();
    void timesOutAndRecoversInTheSameProcess();
    void rejectsAHostileAddressBeforeConnecting();
    void keepsChineseOnEveryCollation_data();
    void keepsChineseOnEveryCollation();

private:
    // This member is shared by every test, and init() closes it before each one.
    Connection m_connection;
    // It is bound to m_connection at construction, so it reads through that connection.
    ResultSet m_resultSet{&m_connection};
};

// Logins get 5 seconds and queries 10, so a server that hangs fails the test instead of stalling
// the run. Closing both members means no test inherits an open session or rows from the one
// before.
void TestLockQuery::init()
{
    Settings settings;
    settings.loginTimeoutSeconds = 5;
    settings.queryTimeoutSeconds = 10;
    m_connection.setSettings(settings);
    m_connection.close();
    m_resultSet.close();
}

void TestLockQuery::createsProcedureOnlyWhenMissing()
{
    StandinServer server;
    QString error;
    QVERIFY2(server.startWithJson(scenario({session(60, 0, "select 1")}), &error), qPrintable(error));

    // The first run finds no procedure, so it sends the creation script and then the exec. The
    // result must carry 19 fields, named and ordered as Sql::resultColumns() lists them.
    const Outcome first = runLockQuery(m_connection, m_resultSet, server.address(), Sql::creationScript());
    QVERIFY2(!first, first ? qPrintable(errorText(*first)) : "");
    QVERIFY(m_connection.isOpen());
    QVERIFY(m_resultSet.isOpen());
    QCOMPARE(m_resultSet.fieldCount(), 19);
    for (int i = 0; i < 19; ++i)
        QCOMPARE(m_resultSet.fields().at(i).name, Sql::resultColumns().at(i));
    QCOMPARE(server.log().count("create proc p_lockinfo"), 1);
    // Long statements must not be cut to the server's default text size.
    QVERIFY(server.log().contains("set textsize 2147483647"));

    // The second run, on the already open connection, finds the procedure in place. The log
    // therefore still holds one creation but now two execs.
    const Outcome second = runLockQuery(m_connection, m_resultSet, server.address(), Sql::creationScript());
    QVERIFY(!second);
    QCOMPARE(server.log().count("create proc p_lockinfo"), 1);
    QCOMPARE(server.log().count("exec p_lockinfo"), 2);
    // Every line of the box went out followed by CR LF.
    QVERIFY(server.log().contains("create proc p_lockinfo\\r\\n\\r\\n@kill_lock_spid"));
}

void TestLockQuery::runsTheProcedureWhenItsCreationFindsItThere()
{
    // Two first runs at once: the other one creates the procedure after this one's
    // existence check, so this one's creation fails with 2714.
    StandinServer server;
    QString error;
    QVERIFY2(server.startWithJson(scenario({session(60, 0, "select 1"), session(61, 60, "select 2")},
                                           {{"procedure_created_meanwhile", true}}),
                                  &error),
             qPrintable(error));
    // runLockQuery takes the 2714 from creation to mean the procedure exists and runs it anyway.
    // Both sessions come back, and the log holds one create and one exec.
    const Outcome outcome = runLockQuery(m_connection, m_resultSet, server.address(), Sql::creationScript());
    QVERIFY2(!outcome, outcome ? qPrintable(errorText(*outcome)) : "");
    QCOMPARE(column(m_resultSet, QStringLiteral("进程ID")), QStringList({"60", "61"}));
    QCOMPARE(server.log().count("create proc p_lockinfo"), 1);
    QCOMPARE(server.log().count("exec p_lockinfo"), 1);
}

void TestLockQuery::readsOfItsOwnNeverWaitOnLocks()
{
    StandinServer server;
    QString error;
    QVERIFY2(server.startWithJson(scenario({session(60, 0, "select 1"), session(61, 60, "select 2")}), &error),
             qPrintable(error));
    const Outcome outcome = runLockQuery(m_connection, m_resultSet, server.address(), Sql::creationScript());
    QVERIFY2(!outcome, outcome ? qPrintable(errorText(*outcome)) : "");
    // After the run, the context must report waitsRead and a known, granted view-server-state
    // right.
    const SessionContext context = readSessionContext(m_connection, true);
    QVERIFY(context.waitsRead);
    QCOMPARE(context.viewServerState, std::optional<bool>(true));

    // Only the designed steps go out bare: the existence check, the creation, the exec.
    const QStringList designed = {Sql::existenceQuery(), Sql::existenceBatch(), Sql::creationStatement(Sql::creationScript()),
                                  Sql::runStatement()};
    int guardedReads = 0;
    // Only entries of kind batch are statements the client sent. Any batch outside the designed
    // list must be wrapped in Sql::guardPrefix() and Sql::guardSuffix().
    for (const QByteArray &line : server.log().split('\n')) {
        const QJsonObject entry = QJsonDocument::fromJson(line).object();
        if (entry.value("kind").toString() != QLatin1String("batch"))
            continue;
        QString text = entry.value("text").toString();
        if (designed.contains(text))
            continue;
        // A textsize setting may precede the guard, so it is cut off before the prefix check.
        if (text.startsWith(QLatin1String("set textsize 2147483647;\n")))
            text = text.mid(int(qstrlen("set textsize 2147483647;\n")));
        QVERIFY2(text.startsWith(Sql::guardPrefix()) && text.endsWith(Sql::guardSuffix()), qPrintable(text));
        ++guardedReads;
    }
    QCOMPARE(guardedReads, 3);   // the engine edition, the right and the waits
}

// Major version 15 lets only view-server-state reveal every session. Version 16 also accepts
// view-server-performance-state alone, so the performance-only row sees everyone on 16 but not on
// 15.
void TestLockQuery::judgesTheRightToSeeEverySession_data()
{
    QTest::addColumn<int>("majorVersion");
    QTest::addColumn<bool>("viewServerState");
    QTest::addColumn<bool>("performanceState");
    QTest::addColumn<bool>("seesEveryone");

    QTest::newRow("2019-view-server-state") << 15 << true << false << true;
    QTest::newRow("2019-no-right") << 15 << false << false << false;
    QTest::newRow("2019-has-no-performance-right") << 15 << false << true << false;
    QTest::newRow("2022-view-server-state") << 16 << true << false << true;
    QTest::newRow("2022-performance-state-only") << 16 << false << true << true;
    QTest::newRow("2022-no-right") << 16 << false << false << false;
}

void TestLockQuery::judgesTheRightToSeeEverySession()
{
    QFETCH(int, majorVersion);
    QFETCH(bool, viewServerState);
    QFETCH(bool, performanceState);
    QFETCH(bool, seesEveryone);
    // This replaces the default login with sa and uses the default settings' password so the
    // client still logs in. The two rights are granted per row.
    const QJsonObject login{{"user", "sa"}, {"password", Settings().password}, {"view_server_state", viewServerState},
                            {"view_server_performance_state", performanceState}};
    StandinServer server;
    QString error;
    QVERIFY2(server.startWithJson(scenario({session(60, 0, "select 1"), session(61, 60, "select 2")},
                                           {{"server", QJsonObject{{"version", majorVersion}}}, {"logins", QJsonArray{login}}}),
                                  &error),
             qPrintable(error));
    const Outcome outcome = runLockQuery(m_connection, m_resultSet, server.address(), Sql::creationScript());
    QVERIFY2(!outcome, outcome ? qPrintable(errorText(*outcome)) : "");
    // The process table agrees with the right: every session, or the login's own alone.
    QCOMPARE(m_resultSet.recordCount() > 1, seesEveryone);
    // The context's right must equal seesEveryone, and rightsWarning() must return empty text
    // exactly when the login sees every session.
    const SessionContext context = readSessionContext(m_connection, false);
    QCOMPARE(context.viewServerState, std::optional<bool>(seesEveryone));
    QCOMPARE(rightsWarning(context).isEmpty(), seesEveryone);
}

void TestLockQuery::runsAgainstARealServerWhenOneIsNamed()
{
    // The test is skipped unless the environment variable holds an address. Settings then come
    // from Settings::load() instead of the test defaults.
    const QString address = qEnvironmentVariable("MORVANE_TEST_SERVER");
    if (address.isEmpty())
        QSKIP("MORVANE_TEST_SERVER names no server");
    m_connection.setSettings(Settings::load());
    // Two runs check that a run after the first, with the procedure in place, also succeeds.
    for (int run = 0; run < 2; ++run) {
        const Outcome outcome = runLockQuery(m_connection, m_resultSet, address, Sql::creationScript());
        QVERIFY2(!outcome, outcome ? qPrintable(errorText(*outcome)) : "");
        QCOMPARE(m_resultSet.fieldCount(), 19);
        QVERIFY(m_resultSet.recordCount() > 0);   // at least our own session
    }
}

// What the procedure meets for a session that ended before its statement was read: the
// server's error ends that insert alone, which adds no row, and the batch goes on.
void TestLockQuery::batchGoesOnAfterAFailedInputBufferOnARealServer()
{
    const QString address = qEnvironmentVariable("MORVANE_TEST_SERVER");
    if (address.isEmpty())
        QSKIP("MORVANE_TEST_SERVER names no server");
    m_connection.setSettings(Settings::load());
    // An Outcome that tests false means success, here and throughout the file.
    QVERIFY(!m_connection.setServerAddress(address));
    const Outcome opened = m_connection.open();
    QVERIFY2(!opened, opened ? qPrintable(errorText(*opened)) : "");
    RowData rows;
    bool hasRows = false;
    // This asks for the input buffer of spid 32767, where the test expects no live session. The
    // insert-exec fails, yet the select after it still runs and reports @@rowcount 0 and an empty
    // table, both as 64-bit integers.
    const Outcome outcome = m_connection.session()->run(
        QStringLiteral("set nocount on\n"
                       "create table #probe(a nvarchar(30), b int, EventInfo nvarchar(max))\n"
                       "insert #probe exec('dbcc inputbuffer(32767)')\n"
                       "select inserted = @@rowcount, kept = (select count(*) from #probe)\n"
                       "drop table #probe"),
        &rows, &hasRows);
    QVERIFY2(!outcome, outcome ? qPrintable(errorText(*outcome)) : "");
    QVERIFY(hasRows);
    QCOMPARE(rows.rowCount, 1);
    QCOMPARE(rows.cells, (QVector<QVariant>{qint64(0), qint64(0)}));
}

void TestLockQuery::listsHeadsAndVictims_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QStringList>("spids");      // in result order (by 进程ID)
    QTest::addColumn<QStringList>("flags");
    QTest::addColumn<QStringList>("ids");
    QTest::addColumn<QStringList>("statements");

    // When no session blocks, every session is listed as normal and numbered 1 to 3 in spid order.
    // An empty statement comes back empty.
    QTest::newRow("nothing-blocks-lists-everyone")
        << scenario({session(51, 0, "select 1"), session(52, 0, QStringLiteral("更新 订单")),
                     session(53, 0, "")})
        << QStringList{"51", "52", "53"} << QStringList{normal, normal, normal}
        << QStringList{"1", "2", "3"} << QStringList{"select 1", QStringLiteral("更新 订单"), ""};
    // Here 70 blocks 61 and 61 blocks 55. Session 80 neither blocks nor waits, so it is left out
    // once something blocks, and the rows come back ordered by spid.
    QTest::newRow("chain-a-blocks-b-blocks-c")
        << scenario({session(70, 0, "A"), session(61, 70, "B"), session(55, 61, "C"),
                     session(80, 0, "unconcerned")})
        << QStringList{"55", "61", "70"} << QStringList{victim, victim, head}
        // Numbered by (blocker, head-before-victims): C (s1 61), then A and B (s1 70).
        << QStringList{"1", "3", "2"} << QStringList{"C", "B", "A"};
    // With two chains, idle 99 is left out. Ids follow each head and then its victims, heads in
    // spid order: 60 and 61, then 90, 91 and 92.
    QTest::newRow("two-heads-with-victims")
        << scenario({session(90, 0, "H2"), session(60, 0, "H1"), session(91, 90, "v2a"),
                     session(61, 60, "v1"), session(92, 90, "v2b"), session(99, 0, "idle")})
        << QStringList{"60", "61", "90", "91", "92"} << QStringList{head, victim, head, victim, victim}
        << QStringList{"1", "2", "3", "4", "5"} << QStringList{"H1", "v1", "H2", "v2a", "v2b"};
}

void TestLockQuery::listsHeadsAndVictims()
{
    QFETCH(QByteArray, json);
    QFETCH(QStringList, spids);
    QFETCH(QStringList, flags);
    QFETCH(QStringList, ids);
    QFETCH(QStringList, statements);
    StandinServer server;
    QString error;
    QVERIFY2(server.startWithJson(json, &error), qPrintable(error));
    const Outcome outcome = runLockQuery(m_connection, m_resultSet, server.address(), Sql::creationScript());
    QVERIFY2(!outcome, outcome ? qPrintable(errorText(*outcome)) : "");
    QCOMPARE(column(m_resultSet, "进程ID"), spids);
    QCOMPARE(column(m_resultSet, "标志"), flags);
    QCOMPARE(column(m_resultSet, "id"), ids);
    QCOMPARE(column(m_resultSet, "进程的SQL语句"), statements);
    // After the run, the result set sits on its first record.
    QCOMPARE(m_resultSet.currentRow(), 0);
}

void TestLockQuery::keepsRowsWhenASessionEndsBeforeItsStatementIsRead()
{
    // gone_before_inputbuffer makes the server fail the input-buffer read for 62. That row must
    // stay, and its statement cell must be a null value rather than an empty string.
    QJsonObject gone = session(62, 0, "never read");
    gone.insert("gone_before_inputbuffer", true);
    StandinServer server;
    QVERIFY(server.startWithJson(scenario({session(61, 0, "first"), gone, session(63, 0, "third")})));
    const Outcome outcome = runLockQuery(m_connection, m_resultSet, server.address(), Sql::creationScript());
    QVERIFY2(!outcome, outcome ? qPrintable(errorText(*outcome)) : "");
    QCOMPARE(column(m_resultSet, "进程ID"), (QStringList{"61", "62", "63"}));
    QCOMPARE(column(m_resultSet, "进程的SQL语句"), (QStringList{"first", "", "third"}));
    QVERIFY(!m_resultSet.value(1, m_resultSet.fieldIndex("进程的SQL语句")).isValid());
}

void TestLockQuery::runsAForeignProcedureUnchanged()
{
    // The existing p_lockinfo returns two rows with its own two columns. Nothing is created and
    // the rows pass through as they are, so asking for the statement column yields an Outcome from
    // component qry that names the missing field.
    const QJsonObject foreign{{"columns", QJsonArray{"spid", "what"}},
                              {"rows", QJsonArray{QJsonArray{7, "x"}, QJsonArray{8, "y"}}}};
    StandinServer server;
    QVERIFY(server.startWithJson(scenario({}, {{"procedures", QJsonObject{{"p_lockinfo", foreign}}}})));
    const Outcome outcome = runLockQuery(m_connection, m_resultSet, server.address(), Sql::creationScript());
    QVERIFY(!outcome);
    QVERIFY(!server.log().contains("create proc"));
    QCOMPARE(m_resultSet.recordCount(), 2);
    QString text;
    const Outcome field = m_resultSet.fieldAsText(Sql::statementColumn(), &text);
    QVERIFY(field);
    QCOMPARE(field->component, QStringLiteral("qry"));
    QCOMPARE(field->message, QStringLiteral("Field '进程的SQL语句' not found"));
}

void TestLockQuery::failsAtTheStepThatFailed_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("fragment");
    QTest::addColumn<bool>("connectionOpen");

    // A refused login fails before anything else, so the connection stays closed. Every other row
    // fails after login and leaves it open.
    QTest::newRow("login-refused")
        << scenario({}, {{"logins", QJsonArray{QJsonObject{{"user", "sa"}, {"password", "other"}}}}})
        << Sql::creationScript() << 18456 << "Login failed for user 'sa'" << false;
    QTest::newRow("may-not-create")
        << scenario({}, {{"may_create_procedures", false}}) << Sql::creationScript() << 262
        << "permission denied" << true;
    // The catalogue hides a procedure the login holds no permission on; its creation then
    // meets 2714, and running it says what is wrong.
    QTest::newRow("procedure-hidden-from-the-login")
        << scenario({}, {{"logins", QJsonArray{QJsonObject{{"user", "sa"}, {"password", Settings().password},
                                                           {"sees_procedure", false}}}},
                         {"procedures", QJsonObject{{"p_lockinfo", "standard"}}}})
        << Sql::creationScript() << 229 << "EXECUTE permission was denied" << true;
    QTest::newRow("script-edited-invalid")
        << scenario({}) << QStringLiteral("creat proc p_lockinfo as select 1") << 102
        << "Incorrect syntax" << true;
    // With an empty script the procedure stays missing, and the exec fails with 2812.
    QTest::newRow("empty-script-then-missing-procedure")
        << scenario({}) << QString() << 2812 << "Could not find stored procedure 'p_lockinfo'" << true;
    // Number 0 marks a client-side error with no server number: the exec returned no result set.
    QTest::newRow("no-result-set")
        << scenario({}, {{"faults", QJsonObject{{"exec_returns_no_result_set", true}}}})
        << Sql::creationScript() << 0 << "qry: CommandText does not return a result set." << true;
    QTest::newRow("server-error-on-exec")
        << scenario({}, {{"faults", QJsonObject{{"error", QJsonObject{{"on", "exec"}, {"number", 1205},
                                                                      {"text", "Transaction was deadlocked"}}}}}})
        << Sql::creationScript() << 1205 << "Transaction was deadlocked" << true;
}

void TestLockQuery::failsAtTheStepThatFailed()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, script);
    QFETCH(int, number);
    QFETCH(QString, fragment);
    QFETCH(bool, connectionOpen);
    StandinServer server;
    QVERIFY(server.startWithJson(json));
    // Every failure must carry the failing step's error number and text. It must never include the
    // configured password, and it must leave the result set closed.
    const Outcome outcome = runLockQuery(m_connection, m_resultSet, server.address(), script);
    QVERIFY(outcome);
    QCOMPARE(outcome->number, number);
    QVERIFY2(errorText(*outcome).contains(fragment), qPrintable(errorText(*outcome)));
    QVERIFY(!errorText(*outcome).contains(Settings().password));
    QCOMPARE(m_connection.isOpen(), connectionOpen);
    QVERIFY(!m_resultSet.isOpen());
}

void TestLockQuery::timesOutAndRecoversInTheSameProcess()
{
    Settings settings;
    // A 1-second query timeout against an exec delayed 20 seconds must end with error 20003 and a
    // closed result set.
    settings.queryTimeoutSeconds = 1;
    m_connection.setSettings(settings);

    StandinServer slow;
    QVERIFY(slow.startWithJson(scenario({session(51, 0, "x")},
                                        {{"faults", QJsonObject{{"delay_ms", QJsonObject{{"exec", 20000}}}}}})));
    QElapsedTimer timer;
    timer.start();
    const Outcome outcome = runLockQuery(m_connection, m_resultSet, slow.address(), Sql::creationScript());
    QVERIFY(outcome);
    QVERIFY2(outcome->number == 20003, qPrintable(errorText(*outcome)));
    QVERIFY(!m_resultSet.isOpen());

    StandinServer healthy;
    QVERIFY(healthy.startWithJson(scenario({session(51, 0, "x")})));
    // The same connection and result set then succeed against a healthy server, so the timeout
    // left no state behind.
    const Outcome next = runLockQuery(m_connection, m_resultSet, healthy.address(), Sql::creationScript());
    QVERIFY2(!next, next ? qPrintable(errorText(*next)) : "");
    QCOMPARE(m_resultSet.recordCount(), 1);

    // Nothing is listening on a port that a stopped stand-in left behind.
    const QString closed = healthy.address();
    healthy.stop();
    const Outcome refused = runLockQuery(m_connection, m_resultSet, closed, Sql::creationScript());
    QVERIFY(refused);
    QVERIFY(!m_connection.isOpen());
}

void TestLockQuery::rejectsAHostileAddressBeforeConnecting()
{
    StandinServer server;
    QVERIFY(server.startWithJson(scenario({session(51, 0, "x")})));
    // The address carries connection-string keys after a semicolon. runLockQuery must refuse it,
    // quote it in the message and never reach the server, whose log then holds no login.
    const QString hostile = server.address() + ";User ID=intruder;Password=x;Initial Catalog=tempdb";
    const Outcome outcome = runLockQuery(m_connection, m_resultSet, hostile, Sql::creationScript());
    QVERIFY(outcome);
    QVERIFY2(outcome->message.contains(hostile), qPrintable(outcome->message));
    QVERIFY(!m_connection.isOpen());
    QVERIFY(!server.log().contains("login"));
}

// Two Chinese and two Latin collations are covered. Flags and statements must come back unchanged
// on each one.
void TestLockQuery::keepsChineseOnEveryCollation_data()
{
    QTest::addColumn<QString>("collation");
    QTest::newRow("chinese-ci") << "Chinese_PRC_CI_AS";
    QTest::newRow("chinese-cs") << "Chinese_PRC_CS_AS";
    QTest::newRow("latin1-cs") << "Latin1_General_CS_AS";
    QTest::newRow("sql-latin1-ci") << "SQL_Latin1_General_CP1_CI_AS";
}

void TestLockQuery::keepsChineseOnEveryCollation()
{
    QFETCH(QString, collation);
    StandinServer server;
    QVERIFY(server.startWithJson(scenario({session(51, 0, QStringLiteral("select * from 客户")),
                                           session(52, 51, QStringLiteral("update 订单 set x=1"))},
                                          {{"collation", collation}})));
    const Outcome outcome = runLockQuery(m_connection, m_resultSet, server.address(), Sql::creationScript());
    QVERIFY2(!outcome, outcome ? qPrintable(errorText(*outcome)) : "");
    QCOMPARE(column(m_resultSet, "标志"), (QStringList{head, victim}));
    QCOMPARE(column(m_resultSet, "进程的SQL语句"),
             (QStringList{QStringLiteral("select * from 客户"), QStringLiteral("update 订单 set x=1")}));
}

// Creates a QCoreApplication, not a GUI application, before running the slots.
QTEST_GUILESS_MAIN(TestLockQuery)
#include "tst_lockquery.moc"
