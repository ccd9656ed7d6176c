#include "connection.h"
#include "lockquery.h"
#include "processlistmodel.h"
#include "resultset.h"
#include "sqltext.h"
#include "standinserver.h"

#include <QAbstractItemModelTester>
#include <QtTest>

// The process list's model as the lock query drives it, without a view.
class tst_ProcessListModel : public QObject
{
    Q_OBJECT
private slots:
    void followsOnlyTheFinalResult_data();
    void followsOnlyTheFinalResult();
};

void tst_ProcessListModel::followsOnlyTheFinalResult_data()
{
    QTest::addColumn<QByteArray>("scenario");
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<int>("rows");

    const QByteArray sessions = R"("sessions": [
        {"spid": 51, "kpid": 1, "login_time": "2026-12-13 09:00:00.000", "inputbuffer": "select 1"},
        {"spid": 52, "kpid": 2, "blocked": 51, "login_time": "2026-12-13 09:00:01.000", "inputbuffer": "select 2"}],
      "include_connections": false)";
    // Without the procedure the existence query answers with no row, then the creation
    // runs; with it, the existence query's one row passes through qry.
    QTest::newRow("procedure-created") << "{" + sessions + "}" << true << 2;
    QTest::newRow("procedure-present")
        << R"({"procedures": {"p_lockinfo": "standard"}, )" + sessions + "}" << true << 2;
    QTest::newRow("final-step-fails")
        << R"({"procedures": {"p_lockinfo": "standard"}, "faults": {"exec_returns_no_result_set": true}, )"
               + sessions + "}"
        << false << 0;
}

void tst_ProcessListModel::followsOnlyTheFinalResult()
{
    QFETCH(QByteArray, scenario);
    QFETCH(bool, succeeds);
    QFETCH(int, rows);

    StandinServer server;
    QString error;
    QVERIFY2(server.startWithJson(scenario, &error), qPrintable(error));
    Connection cn;
    ResultSet qry(&cn);
    ProcessListModel model(&qry);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);

    // What the set held each time the model reset: views repaint from exactly that.
    QStringList seen;
    connect(&model, &QAbstractItemModel::modelReset, this, [&] {
        seen << (qry.isOpen() ? qry.commandText() : QStringLiteral("(closed)"));
    });
    const Outcome outcome = runLockQuery(cn, qry, server.address(), Sql::creationScript());
    QCOMPARE(!outcome, succeeds);
    QCOMPARE(seen, QStringList{succeeds ? Sql::runStatement() : QStringLiteral("(closed)")});
    QCOMPARE(model.rowCount(), rows);

    // A second run starts from an open set: still one reset, to the new rows.
    seen.clear();
    QCOMPARE(!runLockQuery(cn, qry, server.address(), Sql::creationScript()), succeeds);
    QCOMPARE(seen.size(), 1);
}

QTEST_GUILESS_MAIN(tst_ProcessListModel)
#include "tst_processlistmodel.moc"
