#include "standinserver.h"
#include "toolrun.h"

#include <QJsonArray>
#include <QtTest>

namespace {

// The demo as a server of `version` and engine `edition`.
QByteArray demo(int version, int edition)
{
    // An unopenable file yields an empty array, not an error.
    QFile file(QStringLiteral(MORVANE_TEST_DATA_DIR "/../../standin/scenarios/demo.json"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // QJsonObject is a value type, so the nested "server" object is copied out, edited, and
    // written back into root. Without the insert on the next lines the edits would never reach the
    // output.
    QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
    QJsonObject server = root.value("server").toObject();
    server.insert("version", version);
    server.insert("engine_edition", edition);
    root.insert("server", server);
    // Compact form puts the scenario on a single line.
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

} // namespace

// The report modes against Azure SQL Database: one database, or every database of a
// logical server, read as the on-premises server's chains.
class TestCliAzure : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void showsOneDatabasesChainAsOnPremises();
    void showsEveryDatabaseOfALogicalServer();
    void saysOtherDatabasesAreNotVisible();
    void readsDeadlocksWhereAzureKeepsThem();
    void managedInstanceKeepsSystemHealth();

private:
    StandinServer m_onPremises;
    // Served with version 12 and edition 5. A database name appended to its address selects one
    // database.
    StandinServer m_azure;
};

void TestCliAzure::initTestCase()
{
    QString error;
    // One error string serves both starts. A failure in initTestCase makes QtTest skip every later
    // slot.
    QVERIFY2(m_onPremises.startWithJson(demo(16, 3), &error), qPrintable(error));
    QVERIFY2(m_azure.startWithJson(demo(12, 5), &error), qPrintable(error));
}

void TestCliAzure::showsOneDatabasesChainAsOnPremises()
{
    const Run onPremises = runTool({"--tree", m_onPremises.address()});
    QVERIFY2(onPremises.exitCode == 0, onPremises.err.constData());
    const Run azure = runTool({"--tree", m_azure.address() + QStringLiteral("/ERP")});
    QVERIFY2(azure.exitCode == 0, azure.err.constData());
    // The on-premises tree holds ERP's chain first, then 人事's after a blank line.
    const QByteArray erpChain = onPremises.out.left(onPremises.out.indexOf("\n\n") + 1);
    QVERIFY(erpChain.startsWith("53  erp_app"));
    // The single-database output must be byte for byte the same as ERP's part of the whole
    // on-premises tree, with nothing on stderr.
    QCOMPARE(azure.out, erpChain);
    QCOMPARE(azure.err, QByteArray());
    QVERIFY(!m_azure.log().contains("p_lockinfo"));
}

void TestCliAzure::showsEveryDatabaseOfALogicalServer()
{
    const QString address = m_azure.address();
    const Run tree = runTool({"--tree", address});
    QVERIFY2(tree.exitCode == 0, tree.err.constData());
    // Without a database in the address, the tool prints each database under a "== address/DB =="
    // heading followed by its chain. ERP must come before 人事.
    const QByteArray erp = "== " + address.toUtf8() + "/ERP ==\n53  erp_app";
    const QByteArray hr = "== " + address.toUtf8() + QStringLiteral("/人事 ==\n60  payroll").toUtf8();
    QVERIFY2(tree.out.contains(erp), tree.out.constData());
    QVERIFY2(tree.out.contains(hr), tree.out.constData());
    QVERIFY(tree.out.indexOf(erp) < tree.out.indexOf(hr));

    const Run json = runTool({"--json", address});
    QVERIFY2(json.exitCode == 0, json.err.constData());
    QStringList servers;
    // --json prints one object per line. trimmed drops the final newline so that split yields no
    // empty last line, which would add an empty name to the list.
    for (const QByteArray &line : json.out.trimmed().split('\n'))
        servers << QJsonDocument::fromJson(line).object().value("server").toString();
    // Each line's "server" names the address with its database appended, in the same order as the
    // tree.
    QCOMPARE(servers, QStringList({address + QStringLiteral("/ERP"), address + QStringLiteral("/人事")}));
}

void TestCliAzure::saysOtherDatabasesAreNotVisible()
{
    // master holds no user session: a list without blocking, which must not read as the
    // whole server's.
    const Run run = runTool({"--tree", m_azure.address() + QStringLiteral("/master")});
    QVERIFY2(run.exitCode == 0, run.err.constData());
    // Exit status is 0, but the output must carry the notice that other databases' sessions are
    // invisible on this connection.
    QVERIFY2(run.out.contains(QStringLiteral("别的数据库的会话在这个连接里不可见").toUtf8()), run.out.constData());
}

// master reads what Azure records; a user database has nothing until its own event
// session is opted into, which is printed first and run only with --yes.
void TestCliAzure::readsDeadlocksWhereAzureKeepsThem()
{
    const Run onPremises = runTool({"--deadlocks", m_onPremises.address(), "--json"});
    QVERIFY2(onPremises.exitCode == 0, onPremises.err.constData());
    // The count read on-premises is the reference for both Azure sources below.
    const int deadlocks = QJsonDocument::fromJson(onPremises.out).object().value("deadlocks").toArray().size();
    QVERIFY(deadlocks > 0);

    const Run master = runTool({"--deadlocks", m_azure.address() + QStringLiteral("/master"), "--json"});
    QVERIFY2(master.exitCode == 0, master.err.constData());
    const QJsonObject telemetry = QJsonDocument::fromJson(master.out).object();
    // Through master, the deadlocks are reported with source "azure_telemetry" and in the same
    // number.
    QCOMPARE(telemetry.value("source").toString(), QStringLiteral("azure_telemetry"));
    QCOMPARE(telemetry.value("deadlocks").toArray().size(), deadlocks);

    const QString erp = m_azure.address() + QStringLiteral("/ERP");
    const Run none = runTool({"--deadlocks", erp});
    // Before any event session exists, a user database gives exit 1 and points to
    // --deadlock-session on stderr.
    QCOMPARE(none.exitCode, 1);
    QVERIFY2(none.err.contains("--deadlock-session"), none.err.constData());

    const Run printed = runTool({"--deadlock-session", erp});
    QCOMPARE(printed.exitCode, 0);
    QVERIFY(printed.out.startsWith("CREATE EVENT SESSION [morvane_deadlocks] ON DATABASE\n"));
    // Without --yes, the statement is only printed. The log check shows it was never sent.
    QVERIFY(!m_azure.log().contains("CREATE EVENT SESSION"));

    QCOMPARE(runTool({"--deadlock-session", erp, "--yes"}).exitCode, 0);
    const Run session = runTool({"--deadlocks", erp, "--json"});
    QVERIFY2(session.exitCode == 0, session.err.constData());
    const QJsonObject ring = QJsonDocument::fromJson(session.out).object();
    // Once the session exists, the same deadlocks come back with source "database_event_session".
    QCOMPARE(ring.value("source").toString(), QStringLiteral("database_event_session"));
    QCOMPARE(ring.value("deadlocks").toArray().size(), deadlocks);

    const Run removed = runTool({"--deadlock-session", erp, "--remove", "--yes"});
    QCOMPARE(removed.exitCode, 0);
    QVERIFY(removed.out.startsWith("DROP EVENT SESSION [morvane_deadlocks] ON DATABASE;"));
    QCOMPARE(runTool({"--deadlocks", erp}).exitCode, 1);
    // Not on an on-premises server.
    QCOMPARE(runTool({"--deadlock-session", m_onPremises.address() + QStringLiteral("/ERP"), "--yes"}).exitCode, 1);
}

void TestCliAzure::managedInstanceKeepsSystemHealth()
{
    StandinServer managed;
    QString error;
    QVERIFY2(managed.startWithJson(demo(12, 8), &error), qPrintable(error));
    const Run tree = runTool({"--tree", managed.address()});
    QVERIFY2(tree.exitCode == 0, tree.err.constData());
    QVERIFY(managed.log().contains("exec p_lockinfo"));
    const Run deadlocks = runTool({"--deadlocks", managed.address(), "--json"});
    QVERIFY2(deadlocks.exitCode == 0, deadlocks.err.constData());
    QVERIFY(!QJsonDocument::fromJson(deadlocks.out).object().value("deadlocks").toArray().isEmpty());
}

// The main function uses QCoreApplication without a GUI. The moc include is needed because the
// Q_OBJECT class is declared in this .cpp.
QTEST_GUILESS_MAIN(TestCliAzure)
#include "tst_cliazure.moc"
