// The stand-in serves a second TDS client: tedious (npm), driven by tests/node/query.js.
// tedious sends its queries as sp_executesql RPCs and cancels a timed-out request with
// an attention, paths our own db-lib client never takes.

#include "settings.h"
#include "standinserver.h"

#include <QtTest>

namespace {

const QString deadlockHead = QStringLiteral("死锁的进程");
const QString victim = QStringLiteral("|_牺牲品_>");

struct NodeRun
{
    int exitCode = -1;
    QList<QJsonObject> lines; // stdout, one JSON object a line
    QByteArray out;
    QByteArray err;

    [[nodiscard]] QList<QJsonObject> rows(const QString &step) const
    {
        QList<QJsonObject> found;
        for (const QJsonObject &o : lines) {
            if (o.value("step").toString() == step && o.contains("row"))
                found << o.value("row").toObject();
        }
        return found;
    }
    // The step's closing line: {"done": n} or {"error": ..., "code": ...}.
    [[nodiscard]] QJsonObject end(const QString &step) const
    {
        for (const QJsonObject &o : lines) {
            if (o.value("step").toString() == step && !o.contains("row"))
                return o;
        }
        return {};
    }
};

NodeRun runQuery(int port, const QString &password, const QStringList &steps = {},
                 const QMap<QString, QString> &extraEnv = {})
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("NODE_PATH"), QStringLiteral(MORVANE_NODE_MODULES));
    env.insert(QStringLiteral("MORVANE_TEST_PASSWORD"), password);
    for (auto it = extraEnv.cbegin(); it != extraEnv.cend(); ++it)
        env.insert(it.key(), it.value());
    QProcess node;
    node.setProcessEnvironment(env);
    node.start(QStandardPaths::findExecutable(QStringLiteral("node")),
               QStringList{QStringLiteral(MORVANE_NODE_SCRIPT_DIR "/query.js"), QString::number(port)} + steps);
    NodeRun run;
    if (!node.waitForFinished(60000)) {
        node.kill();
        node.waitForFinished();
    }
    run.exitCode = node.exitStatus() == QProcess::NormalExit ? node.exitCode() : -1;
    run.out = node.readAllStandardOutput();
    run.err = node.readAllStandardError();
    for (const QByteArray &line : run.out.split('\n')) {
        if (!line.isEmpty())
            run.lines << QJsonDocument::fromJson(line).object();
    }
    return run;
}

QList<QJsonObject> logEntries(const StandinServer &server)
{
    QList<QJsonObject> entries;
    for (const QByteArray &line : server.log().split('\n')) {
        if (!line.isEmpty())
            entries << QJsonDocument::fromJson(line).object();
    }
    return entries;
}

QByteArray chainScenario(bool tls)
{
    QFile file(StandinServer::dataPath(QStringLiteral("chain.json")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QJsonObject o = QJsonDocument::fromJson(file.readAll()).object();
    o.insert("procedures", QJsonObject{{"p_lockinfo", "standard"}});
    o.insert("include_connections", false);
    o.insert("tls", tls);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

} // namespace

class TestTedious : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void runsTheLockQuery_data();
    void runsTheLockQuery();
    void reportsAMissingProcedure();
    void refusesAWrongPassword();
    void cancelsATimedOutRequestAndStaysUsable();
};

void TestTedious::initTestCase()
{
    if (QStandardPaths::findExecutable(QStringLiteral("node")).isEmpty())
        QSKIP("node is not installed (test.sh installs tedious only when node and npm are there)");
    if (!QFileInfo::exists(QStringLiteral(MORVANE_NODE_MODULES "/tedious/package.json")))
        QSKIP("tedious is not installed in " MORVANE_NODE_MODULES
              " (test.sh installs it with npm ci from tests/node; npm was missing or the install failed)");
}

void TestTedious::runsTheLockQuery_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QString>("encryption"); // as the stand-in logs the login
    QTest::newRow("plain") << false << "none";
    QTest::newRow("tls") << true << "full TLSv1.2";
}

void TestTedious::runsTheLockQuery()
{
    QFETCH(bool, tls);
    QFETCH(QString, encryption);
    StandinServer server;
    QString error;
    QVERIFY2(server.startWithJson(chainScenario(tls), &error), qPrintable(error));
    const NodeRun run = runQuery(server.port(), Settings().password, {},
                                 {{QStringLiteral("MORVANE_TEST_ENCRYPT"), tls ? "1" : "0"}});
    QVERIFY2(run.exitCode == 0, run.err.constData());

    QCOMPARE(run.rows("exists"), (QList<QJsonObject>{QJsonObject{{"name", "p_lockinfo"}}}));
    QCOMPARE(run.end("exists").value("done").toInt(), 1);

    // The same rows by sp_executesql ("exec") and by an RPC naming the procedure ("call").
    struct Expected
    {
        int spid;
        QString flag;
        int blocker;
        QString statement;
    };
    const QList<Expected> expected{
        {52, deadlockHead, 0, QStringLiteral("begin tran\nupdate 库存 set 数量 = 数量 - 1 where 商品编号 = 'A-1001'")},
        {53, victim, 52, QStringLiteral("UPDATE stock SET qty = qty + 5 WHERE sku = 'A-1001'")},
        {54, victim, 53, QStringLiteral("select 数量 from 库存 where 商品编号 = 'A-1001'")},
    };
    for (const QString step : {QStringLiteral("exec"), QStringLiteral("call")}) {
        const QList<QJsonObject> rows = run.rows(step);
        QCOMPARE(rows.size(), expected.size());
        for (int i = 0; i < rows.size(); ++i) {
            const QJsonObject &row = rows[i];
            QCOMPARE(row.value("id").toInt(), i + 1);
            QCOMPARE(row.value("进程ID").toInt(), expected[i].spid);
            QCOMPARE(row.value("标志").toString(), expected[i].flag);
            QCOMPARE(row.value("块进程ID").toInt(), expected[i].blocker);
            QCOMPARE(row.value("进程的SQL语句").toString(), expected[i].statement);
            QCOMPARE(row.value("数据库名").toString(), QStringLiteral("ERP"));
        }
        QCOMPARE(run.end(step).value("done").toInt(), 3);
    }

    // What tedious sent: its SET batch, then RPCs.
    QStringList seen;
    for (const QJsonObject &e : logEntries(server)) {
        const QString kind = e.value("kind").toString();
        if (kind == QLatin1String("login")) {
            QCOMPARE(e.value("encryption").toString(), encryption);
            QCOMPARE(e.value("password").toString(), QStringLiteral("(given)"));
        }
        seen << kind + QLatin1Char(':') + e.value("text").toString().section(QLatin1Char('\n'), 0, 0);
    }
    QCOMPARE(seen, (QStringList{
                       QStringLiteral("login:"),
                       QStringLiteral("batch:set ansi_nulls on"),
                       QStringLiteral("rpc:select name from sysobjects where name = 'p_lockinfo' and type = 'P'"),
                       QStringLiteral("rpc:exec p_lockinfo"),
                       QStringLiteral("rpc:p_lockinfo @kill_lock_spid = 0 @show_spid_if_nolock = 0"),
                   }));
}

void TestTedious::reportsAMissingProcedure()
{
    StandinServer server;
    QString error;
    QVERIFY2(server.startWithJson(R"({"include_connections": false})", &error), qPrintable(error));
    const NodeRun run = runQuery(server.port(), Settings().password, {"exists", "exec", "exists"});
    QCOMPARE(run.exitCode, 1);
    QVERIFY(run.rows("exists").isEmpty());
    QCOMPARE(run.end("exists").value("done").toInt(), 0);
    QCOMPARE(run.end("exec").value("error").toString(), QStringLiteral("Could not find stored procedure 'p_lockinfo'."));
    QVERIFY2(run.err.contains("Msg 2812, Level 16, State 62:"), run.err.constData());
    // The error ended that request only: the next one on the connection is answered.
    QCOMPARE(run.lines.last(), (QJsonObject{{"step", "exists"}, {"done", 0}}));
}

void TestTedious::refusesAWrongPassword()
{
    StandinServer server;
    QString error;
    QVERIFY2(server.startWithJson(chainScenario(false), &error), qPrintable(error));
    const QString wrong = Settings().password + QStringLiteral("-wrong");
    const NodeRun run = runQuery(server.port(), wrong);
    QCOMPARE(run.exitCode, 1);
    QVERIFY(run.lines.isEmpty());
    QVERIFY2(run.err.contains("Msg 18456, Level 14, State 1: Login failed for user 'sa'.\n"), run.err.constData());
    QVERIFY(!run.err.contains(wrong.toUtf8()));
    const QList<QJsonObject> log = logEntries(server);
    QCOMPARE(log.size(), 1);
    QCOMPARE(log.first().value("kind").toString(), QStringLiteral("login"));
}

void TestTedious::cancelsATimedOutRequestAndStaysUsable()
{
    // exec-delay.json holds every exec back 5 s; tedious gives up after 300 ms and
    // sends an attention before any of the reply arrived.
    StandinServer server;
    QString error;
    QVERIFY2(server.start(QStringLiteral("exec-delay.json"), &error), qPrintable(error));
    const NodeRun run = runQuery(server.port(), Settings().password, {"exec", "exists"},
                                 {{QStringLiteral("MORVANE_TEST_REQUEST_TIMEOUT_MS"), QStringLiteral("300")}});
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.end("exec").value("code").toString(), QStringLiteral("ETIMEOUT"));
    const QString message = run.end("exec").value("error").toString();
    QVERIFY2(message.startsWith(QLatin1String("Timeout: Request failed to complete")), qPrintable(message));
    QVERIFY(run.rows("exec").isEmpty());
    QCOMPARE(run.rows("exists"), (QList<QJsonObject>{QJsonObject{{"name", "p_lockinfo"}}}));
    QVERIFY(server.log().contains("\"kind\":\"attention\""));
}

QTEST_GUILESS_MAIN(TestTedious)
#include "tst_tedious.moc"
