/*
 * Checks how StandinServer serves master..sysprocesses through the db-lib Client. One test reads
 * the thread rows of the parallel.json scenario, their column types and wait columns, and the
 * error for an unknown column. The other runs once for sa and once for the scenario's monitor
 * login, checking what has_perms_by_name reports and which spids sysprocesses and p_lockinfo
 * return. Each test starts its own server on the port it reports and opens a fresh Client.
 */
#include "dblibclient.h"
#include "standinserver.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

// master..sysprocesses as the stand-in shows it to a client: one row per thread, the
// waits, and only the caller's own session to a login without VIEW SERVER STATE.
class tst_ProcessTable : public QObject
{
    Q_OBJECT

private slots:
    // dbexit shuts db-lib down once every test has run.
    void cleanupTestCase() { dbexit(); }
    void processTableHasThreadRowsAndWaits();
    void loginWithoutViewServerStateSeesItsOwnSession_data();
    void loginWithoutViewServerStateSeesItsOwnSession();
};

void tst_ProcessTable::processTableHasThreadRowsAndWaits()
{
    StandinServer server;
    QString error;
    QVERIFY2(server.start(QStringLiteral("parallel.json"), &error), qPrintable(error));
    Client client;
    QVERIFY(client.open(server.port(), password()));
    const Result r = client.run(QStringLiteral(
        "select spid, ecid, login_time, waittime, lastwaittype, waitresource, last_batch from master..sysprocesses"));
    QVERIFY(r.ok);
    // smallint spid and ecid, datetime times, a bigint waittime and char text columns, as a client
    // sees them.
    QCOMPARE(r.types, (QList<int>{SYBINT2, SYBINT2, SYBDATETIME, SYBINT8, SYBCHAR, SYBCHAR, SYBDATETIME}));
    QStringList threads;
    for (const QStringList &row : r.rows)
        threads << row.at(0) + QLatin1Char('.') + row.at(1);
    // The caller's own session (51) is a row of the table as well.
    QCOMPARE(threads, (QStringList{"51.0", "70.0", "70.1", "70.2", "70.3", "71.0", "72.0", "80.0"}));
    // Row 2 is 70.1, a worker thread with waittime 41200.
    const QStringList worker = r.rows.at(2);
    QCOMPARE(worker.at(3), QStringLiteral("41200"));
    // lastwaittype arrives padded to 32 characters and waitresource to 256.
    QCOMPARE(worker.at(4), QStringLiteral("CXPACKET").leftJustified(32));
    QCOMPARE(worker.at(5).size(), 256);
    QVERIFY(worker.at(5).startsWith(QStringLiteral("exchangeEvent id=Pipe")));
    // Row 7 is 80.0, which waits on nothing: waittime 0 and a blank resource.
    const QStringList idle = r.rows.at(7);
    QCOMPARE(idle.at(3), QStringLiteral("0"));
    QCOMPARE(idle.at(5).trimmed(), QString());

    // wait_type is not a sysprocesses column, so the batch fails and exactly one message, 207, is
    // reported.
    const Result unknown = client.run(QStringLiteral("select spid, wait_type from master..sysprocesses"));
    QVERIFY(!unknown.ok);
    QCOMPARE(g_messages, QList<int>{207});
}

void tst_ProcessTable::loginWithoutViewServerStateSeesItsOwnSession_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("granted");
    QTest::addColumn<QStringList>("processSpids");
    QTest::addColumn<QStringList>("listedSpids");
    QTest::newRow("with-the-right-sees-everyone")
        << "sa" << "1" << QStringList{"51", "90", "91", "92"} << QStringList{"90", "91", "92"};
    // monitor sees only its own session 51, both in sysprocesses and in the listing.
    QTest::newRow("without-it-only-its-own-session") << "monitor" << "0" << QStringList{"51"} << QStringList{"51"};
}

// The scenario's login monitor lacks the right; sa is added to it with the right.
void tst_ProcessTable::loginWithoutViewServerStateSeesItsOwnSession()
{
    QFETCH(QString, user);
    QFETCH(QString, granted);
    QFETCH(QStringList, processSpids);
    QFETCH(QStringList, listedSpids);
    // The scenario is edited as JSON: the monitor password is read back from its first login, and
    // sa is appended with the password from Settings.
    QFile file(StandinServer::dataPath(QStringLiteral("no-view-state.json")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QJsonObject scenario = QJsonDocument::fromJson(file.readAll()).object();
    QJsonArray logins = scenario.value(QLatin1String("logins")).toArray();
    const QString monitorPassword = logins.first().toObject().value(QLatin1String("password")).toString();
    logins.append(QJsonObject{{"user", "sa"}, {"password", password()}});
    scenario.insert(QStringLiteral("logins"), logins);
    StandinServer server;
    QString error;
    QVERIFY2(server.startWithJson(QJsonDocument(scenario).toJson(), &error), qPrintable(error));
    Client client;
    QVERIFY(client.open(server.port(), user == QLatin1String("sa") ? password() : monitorPassword, QString(), user));

    const Result right = client.run(QStringLiteral("select has_perms_by_name(null, null, 'VIEW SERVER STATE'), @@spid"));
    QVERIFY(right.ok);
    // Unnamed expressions come back with empty column names; 51 is the caller's spid for either
    // login.
    QCOMPARE(right.columns, (QStringList{QString(), QString()}));
    QCOMPARE(right.types, (QList<int>{SYBINT4, SYBINT2}));
    QCOMPARE(right.rows, (QList<QStringList>{{granted, "51"}}));
    const Result processes = client.run(QStringLiteral("select spid, ecid from master..sysprocesses"));
    QVERIFY(processes.ok);
    QCOMPARE(columnValues(processes, QStringLiteral("spid")), processSpids);
    // A procedure of that name must exist before exec p_lockinfo is answered; a stub body is
    // enough for the server to return its listing.
    QVERIFY(client.run(QStringLiteral("create proc p_lockinfo as set nocount on")).ok);
    const Result listed = client.run(QStringLiteral("exec p_lockinfo"));
    QVERIFY(listed.ok);
    QCOMPARE(columnValues(listed, QStringLiteral("进程ID")), listedSpids);
}

QTEST_GUILESS_MAIN(tst_ProcessTable)
#include "tst_processtable.moc"
