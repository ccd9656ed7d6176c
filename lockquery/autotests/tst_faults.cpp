#include "connection.h"
#include "lockquery.h"
#include "resultset.h"
#include "settings.h"
#include "sqltext.h"
#include "standinserver.h"

#include <QtTest>
#include <ctime>

namespace {

QJsonObject session(int spid, int blocked, const QString &statement)
{
    return QJsonObject{{"spid", spid}, {"kpid", spid * 10}, {"blocked", blocked}, {"loginame", "app"},
                       {"hostname", "HOST" + QString::number(spid)}, {"program_name", "prog"},
                       {"inputbuffer", statement}};
}

QJsonArray threeSessions()
{
    return {session(51, 0, "select 1"), session(52, 51, "update t set x = 1"), session(53, 0, "idle")};
}

QByteArray scenario(const QJsonObject &faults, QJsonArray sessions = threeSessions(), QJsonObject extra = {})
{
    extra.insert("sessions", sessions);
    extra.insert("include_connections", false);
    if (!faults.isEmpty())
        extra.insert("faults", faults);
    return QJsonDocument(extra).toJson(QJsonDocument::Compact);
}

QJsonObject stall(const char *step)
{
    return {{"delay_ms", QJsonObject{{step, 600000}}}};
}

QJsonObject rows(const char *then, int after, QJsonObject more = {})
{
    more.insert("then", then);
    more.insert("after", after);
    return {{"rows", more}};
}

// The 19 result columns with the types the server gives them.
QJsonArray resultColumnsWithTypes()
{
    static const char *types[] = {"int", "nvarchar(10)", "smallint", "smallint", "smallint", "smallint",
                                  "nvarchar(128)", "smallint", "nchar(128)", "int", "datetime", "smallint",
                                  "nchar(30)", "nchar(128)", "nchar(128)", "nchar(10)", "nchar(128)",
                                  "nchar(12)", "nvarchar(max)"};
    QJsonArray columns;
    for (int i = 0; i < 19; ++i)
        columns.append(QJsonObject{{"name", Sql::resultColumns().at(i)}, {"type", types[i]}});
    return columns;
}

} // namespace

class TestFaults : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void failsWithinTheTimeOutAndRecovers_data();
    void failsWithinTheTimeOutAndRecovers();
    void deliversEdgeValuesIntact_data();
    void deliversEdgeValuesIntact();
    void readsNullInEveryColumn();
    void appliesTheEncryptionSetting_data();
    void appliesTheEncryptionSetting();
    void describesAClientFailureInTheToolsWords();
    void neverShowsThePassword();

private:
    void expectHealthyQueryWorks();

    // Every error text and stand-in output seen, for neverShowsThePassword.
    static QByteArray s_outputs;
    StandinServer m_healthy;
    Connection m_connection;
    ResultSet m_resultSet{&m_connection};
};

QByteArray TestFaults::s_outputs;

void TestFaults::initTestCase()
{
    QString error;
    QVERIFY2(m_healthy.startWithJson(scenario({})), qPrintable(error));
}

void TestFaults::init()
{
    Settings settings;
    settings.loginTimeoutSeconds = 1;
    settings.queryTimeoutSeconds = 1;
    m_connection.setSettings(settings);
}

void TestFaults::expectHealthyQueryWorks()
{
    const Outcome next = runLockQuery(m_connection, m_resultSet, m_healthy.address(), Sql::creationScript());
    QVERIFY2(!next, next ? qPrintable(errorText(*next)) : "");
    QCOMPARE(m_resultSet.recordCount(), 2);
    QVERIFY(m_connection.isOpen());
}

void TestFaults::failsWithinTheTimeOutAndRecovers_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("fragment");

    const QString script = Sql::creationScript();
    const QString timedOut = QStringLiteral("timed out");
    QTest::newRow("never-answers-prelogin") << scenario(stall("prelogin")) << script << 20003 << timedOut;
    QTest::newRow("never-answers-login") << scenario(stall("login")) << script << 20003 << timedOut;
    QTest::newRow("stalls-on-existence-query") << scenario(stall("exists")) << script << 20003 << timedOut;
    QTest::newRow("stalls-during-create") << scenario(stall("create")) << script << 20003 << timedOut;
    QTest::newRow("stalls-before-rows") << scenario(stall("exec")) << script << 20003 << timedOut;
    QTest::newRow("stalls-after-column-metadata") << scenario(rows("stall", 0)) << script << 20003 << timedOut;
    QTest::newRow("stalls-mid-rows") << scenario(rows("stall", 2)) << script << 20003 << timedOut;
    QTest::newRow("drops-before-any-row") << scenario(rows("disconnect", 0)) << script << 20017 << "Unexpected EOF";
    QTest::newRow("drops-after-two-rows") << scenario(rows("disconnect", 2)) << script << 20017 << "Unexpected EOF";
    QTest::newRow("drops-mid-packet") << scenario(rows("cut_packet", 1)) << script << 20017 << "Unexpected EOF";
    QTest::newRow("token-stream-ends-inside-a-row") << scenario(rows("truncated_token", 1)) << script << 20003 << timedOut;
    QTest::newRow("unknown-token") << scenario(rows("unknown_token", 1)) << script << 20020 << "Bad token";
    QTest::newRow("packet-longer-than-announced")
        << scenario(rows("packet_longer_than_announced", 2)) << script << 20003 << timedOut;
    QTest::newRow("zero-length-packet")
        << scenario(rows("zero_length_packet", 1)) << script << 0 << "connection to the server was lost";
    QTest::newRow("error-after-rows")
        << scenario(rows("error", 2, {{"number", 1205}, {"text", "Transaction (Process ID 52) was deadlocked"}}))
        << script << 1205 << "Transaction (Process ID 52) was deadlocked";
    QTest::newRow("only-errors")
        << scenario({{"error", QJsonObject{{"on", "exec"}, {"number", 50001},
                                           {"text", QJsonArray{"first failure", "second failure"}}}}})
        << script << 50001 << "first failure\nsecond failure";
    QTest::newRow("script-edited-invalid")
        << scenario({}) << QStringLiteral("creat proc p_lockinfo as select 1") << 102 << "Incorrect syntax near 'creat'";
    QTest::newRow("script-empty")
        << scenario({}) << QString() << 2812 << "Could not find stored procedure 'p_lockinfo'";
    QTest::newRow("script-of-one-mebibyte")
        << scenario({}) << QStringLiteral("creat proc p_lockinfo as select 1 ") + QString(1 << 20, QLatin1Char('-'))
        << 102 << "Incorrect syntax near 'creat'";
}

void TestFaults::failsWithinTheTimeOutAndRecovers()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, script);
    QFETCH(int, number);
    QFETCH(QString, fragment);
    StandinServer server;
    QString error;
    QVERIFY2(server.startWithJson(json, &error), qPrintable(error));
    m_resultSet.close();   // as the window empties its list before each query
    QElapsedTimer timer;
    timer.start();
    const Outcome outcome = runLockQuery(m_connection, m_resultSet, server.address(), script);
    // A broken stream may cost two time-outs (the query's, then the cancel's).
    QVERIFY2(timer.elapsed() < 4000, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(outcome);
    s_outputs += errorText(*outcome).toUtf8() + '\n' + server.log() + server.standardError();
    QCOMPARE(outcome->number, number);
    QVERIFY2(errorText(*outcome).contains(fragment), qPrintable(errorText(*outcome)));
    QVERIFY(!m_resultSet.isOpen());
    // A connection the failure left open must be fit for another statement.
    if (m_connection.isOpen())
        QVERIFY2(!m_connection.execute(QStringLiteral("select 1")), "the connection was left unusable");

    expectHealthyQueryWorks();
}

void TestFaults::deliversEdgeValuesIntact_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<int>("rowCount");
    QTest::addColumn<QString>("column");
    QTest::addColumn<QStringList>("values");   // that column's display text, first rows

    QTest::newRow("fifty-thousand-rows")
        << scenario({}, {}, {{"generate", QJsonObject{{"count", 50000}, {"statement_bytes", 40}}}})
        << 50000 << "id" << QStringList{"1", "2", "3"};

    QString mebibyte;
    while (mebibyte.size() < (1 << 20))
        mebibyte += QStringLiteral("update 库存 set 数量 = 数量 - 1; ");
    mebibyte.truncate(1 << 20);
    QTest::newRow("one-mebibyte-statement")
        << scenario({}, {session(51, 0, mebibyte), session(52, 0, "after")}) << 2 << Sql::statementColumn()
        << QStringList{mebibyte, "after"};

    const QString control = QStringLiteral("a\x01" "b\tc\r\nd\x1f" "e\x7f" "f");
    const QString outsideBmp = QStringLiteral("emoji 😀 ext-B 𠀀 math 𝔸");
    QTest::newRow("control-and-non-bmp-characters")
        << scenario({}, {session(51, 0, control), session(52, 0, outsideBmp)}) << 2 << Sql::statementColumn()
        << QStringList{control, outsideBmp};

    // A lone surrogate has no UTF-8 form: the library writes "?" for it, and the row and
    // its neighbours stand.
    const QString lone = QStringLiteral("before ") + QChar(0xD800) + QStringLiteral(" after");
    QJsonObject broken = session(51, 0, QString());
    broken.insert("inputbuffer", lone);
    QTest::newRow("lone-surrogate")
        << scenario({}, {broken, session(52, 0, "intact")}) << 2 << Sql::statementColumn()
        << QStringList{"before ? after", "intact"};

    QJsonObject earliest = session(51, 0, "x");
    earliest.insert("login_time", "1753-01-01 00:00:00.000");
    QJsonObject latest = session(52, 0, "y");
    latest.insert("login_time", "9999-12-31 23:59:59.997");
    QTest::newRow("datetime-range-ends")
        << scenario({}, {earliest, latest}) << 2 << "登陆时间"
        << QStringList{"1753-01-01 00:00:00.000", "9999-12-31 23:59:59.997"};

    // The server's wall-clock time, whatever the client's zone does that day (the test
    // runs in a zone with daylight saving).
    QJsonObject springForward = session(51, 0, "x");
    springForward.insert("login_time", "2021-03-28 12:00:00.000");
    QJsonObject fallBack = session(52, 0, "y");
    fallBack.insert("login_time", "2021-10-31 02:30:00.000");
    QTest::newRow("datetime-on-daylight-saving-days")
        << scenario({}, {springForward, fallBack}) << 2 << "登陆时间"
        << QStringList{"2021-03-28 12:00:00.000", "2021-10-31 02:30:00.000"};
}

void TestFaults::deliversEdgeValuesIntact()
{
    QFETCH(QByteArray, json);
    QFETCH(int, rowCount);
    QFETCH(QString, column);
    QFETCH(QStringList, values);
    // Central European time, spelt out so that no zone database is needed.
    const QByteArray zone = qgetenv("TZ");
    const bool hadZone = qEnvironmentVariableIsSet("TZ");
    qputenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    tzset();
    const auto restoreZone = qScopeGuard([&] {
        if (hadZone)
            qputenv("TZ", zone);
        else
            qunsetenv("TZ");
        tzset();
    });
    Settings settings = m_connection.settings();
    settings.queryTimeoutSeconds = 30;
    m_connection.setSettings(settings);
    StandinServer server;
    QString error;
    QVERIFY2(server.startWithJson(json, &error), qPrintable(error));
    const Outcome outcome = runLockQuery(m_connection, m_resultSet, server.address(), Sql::creationScript());
    QVERIFY2(!outcome, outcome ? qPrintable(errorText(*outcome)) : "");
    QCOMPARE(m_resultSet.recordCount(), rowCount);
    const int c = m_resultSet.fieldIndex(column);
    QVERIFY(c >= 0);
    for (int r = 0; r < values.size(); ++r)
        QCOMPARE(ResultSet::displayText(m_resultSet.value(r, c)), values.at(r));
    expectHealthyQueryWorks();
}

void TestFaults::readsNullInEveryColumn()
{
    QJsonArray nulls;
    for (int i = 0; i < 19; ++i)
        nulls.append(QJsonValue::Null);
    const QJsonObject procedure{{"columns", resultColumnsWithTypes()}, {"rows", QJsonArray{nulls}}};
    StandinServer server;
    QVERIFY(server.startWithJson(scenario({}, {}, {{"procedures", QJsonObject{{"p_lockinfo", procedure}}}})));
    const Outcome outcome = runLockQuery(m_connection, m_resultSet, server.address(), Sql::creationScript());
    QVERIFY2(!outcome, outcome ? qPrintable(errorText(*outcome)) : "");
    QCOMPARE(m_resultSet.recordCount(), 1);
    QCOMPARE(m_resultSet.fieldCount(), 19);
    for (int c = 0; c < 19; ++c)
        QVERIFY2(!m_resultSet.value(0, c).isValid(), qPrintable(m_resultSet.fields().at(c).name));
    QString statement;
    QVERIFY(!m_resultSet.fieldAsText(Sql::statementColumn(), &statement));
    QCOMPARE(statement, QString());
}

void TestFaults::appliesTheEncryptionSetting_data()
{
    QTest::addColumn<QString>("encryption");
    QTest::addColumn<bool>("logsIn");
    // The stand-in offers no TLS: "request" and "off" log in, "require" refuses.
    QTest::newRow("request") << "request" << true;
    QTest::newRow("off") << "off" << true;
    QTest::newRow("require") << "require" << false;
}

void TestFaults::appliesTheEncryptionSetting()
{
    QFETCH(QString, encryption);
    QFETCH(bool, logsIn);
    Settings settings = m_connection.settings();
    settings.encryption = encryption;
    m_connection.setSettings(settings);
    StandinServer server;
    QVERIFY(server.startWithJson(scenario({})));
    const Outcome outcome = runLockQuery(m_connection, m_resultSet, server.address(), Sql::creationScript());
    QCOMPARE(server.log().contains("\"kind\":\"login\""), logsIn);
    if (logsIn) {
        QVERIFY2(!outcome, outcome ? qPrintable(errorText(*outcome)) : "");
    } else {
        QVERIFY(outcome);
        s_outputs += errorText(*outcome).toUtf8();
        QVERIFY2(errorText(*outcome).contains("encryption = require"), qPrintable(errorText(*outcome)));
        QVERIFY(!m_connection.isOpen());
    }
    // The level is taken at each login: the next one, at the default, works.
    m_connection.setSettings(Settings());
    expectHealthyQueryWorks();
}

void TestFaults::describesAClientFailureInTheToolsWords()
{
    // A port where nothing listens any more.
    StandinServer gone;
    QVERIFY(gone.startWithJson(scenario({})));
    const QString address = gone.address();
    gone.stop();
    const Outcome outcome = runLockQuery(m_connection, m_resultSet, address, Sql::creationScript());
    QVERIFY(outcome);
    const QStringList lines = outcome->message.split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines[0].contains(QStringLiteral("SQL Server %1 拒绝了连接").arg(address)), qPrintable(lines[0]));
    // The library's own text, kept below.
    QVERIFY2(lines[1].contains(QLatin1String("Connection refused")), qPrintable(lines[1]));
    QCOMPARE(outcome->number, 20009);
    expectHealthyQueryWorks();
}

void TestFaults::neverShowsThePassword()
{
    const QByteArray password = Settings().password.toUtf8();
    QVERIFY(!s_outputs.isEmpty());
    s_outputs += m_healthy.log() + m_healthy.standardError();
    QVERIFY(s_outputs.contains("\"kind\":\"login\""));
    QVERIFY(!s_outputs.contains(password));
}

QTEST_GUILESS_MAIN(TestFaults)
#include "tst_faults.moc"
