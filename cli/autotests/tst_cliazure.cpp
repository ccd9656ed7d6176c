#include "standinserver.h"
#include "toolrun.h"

#include <QtTest>

namespace {

// The demo as a server of `version` and engine `edition`.
QByteArray demo(int version, int edition)
{
    QFile file(QStringLiteral(MORVANE_TEST_DATA_DIR "/../../standin/scenarios/demo.json"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
    QJsonObject server = root.value("server").toObject();
    server.insert("version", version);
    server.insert("engine_edition", edition);
    root.insert("server", server);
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

private:
    StandinServer m_onPremises;
    StandinServer m_azure;
};

void TestCliAzure::initTestCase()
{
    QString error;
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
    QCOMPARE(azure.out, erpChain);
    QCOMPARE(azure.err, QByteArray());
    QVERIFY(!m_azure.log().contains("p_lockinfo"));
}

void TestCliAzure::showsEveryDatabaseOfALogicalServer()
{
    const QString address = m_azure.address();
    const Run tree = runTool({"--tree", address});
    QVERIFY2(tree.exitCode == 0, tree.err.constData());
    const QByteArray erp = "== " + address.toUtf8() + "/ERP ==\n53  erp_app";
    const QByteArray hr = "== " + address.toUtf8() + QStringLiteral("/人事 ==\n60  payroll").toUtf8();
    QVERIFY2(tree.out.contains(erp), tree.out.constData());
    QVERIFY2(tree.out.contains(hr), tree.out.constData());
    QVERIFY(tree.out.indexOf(erp) < tree.out.indexOf(hr));

    const Run json = runTool({"--json", address});
    QVERIFY2(json.exitCode == 0, json.err.constData());
    QStringList servers;
    for (const QByteArray &line : json.out.trimmed().split('\n'))
        servers << QJsonDocument::fromJson(line).object().value("server").toString();
    QCOMPARE(servers, QStringList({address + QStringLiteral("/ERP"), address + QStringLiteral("/人事")}));
}

void TestCliAzure::saysOtherDatabasesAreNotVisible()
{
    // master holds no user session: a list without blocking, which must not read as the
    // whole server's.
    const Run run = runTool({"--tree", m_azure.address() + QStringLiteral("/master")});
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QVERIFY2(run.out.contains(QStringLiteral("别的数据库的会话在这个连接里不可见").toUtf8()), run.out.constData());
}

QTEST_GUILESS_MAIN(TestCliAzure)
#include "tst_cliazure.moc"
