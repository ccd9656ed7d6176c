#include "blockingread.h"
#include "clientconfig.h"
#include "connection.h"
#include "lockquery.h"
#include "logicalserver.h"
#include "resultset.h"
#include "sessioncontext.h"
#include "settings.h"
#include "sqltext.h"
#include "standinserver.h"

#include <QtTest>

namespace {

// The demo's scenario (ERP: 53 blocks 54 blocks 55; 人事: 60 blocks 61 and 62) as a
// server of `version` and engine `edition`, its logins as `logins` when given.
QByteArray demo(int version, int edition, const QJsonArray &logins = {})
{
    QFile file(QStringLiteral(MORVANE_TEST_DATA_DIR "/../../standin/scenarios/demo.json"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
    QJsonObject server = root.value("server").toObject();
    server.insert("version", version);
    server.insert("engine_edition", edition);
    if (version == 12)
        server.insert("build", 2000);
    root.insert("server", server);
    if (!logins.isEmpty())
        root.insert("logins", logins);
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

QStringList column(const ResultSet &qry, const QString &name)
{
    QStringList values;
    const int c = qry.fieldIndex(name);
    for (int r = 0; r < qry.recordCount(); ++r)
        values << ResultSet::displayText(qry.value(r, c)).trimmed();
    return values;
}

QStringList batches(const QByteArray &log)
{
    QStringList texts;
    for (const QByteArray &line : log.split('\n')) {
        const QJsonObject entry = QJsonDocument::fromJson(line).object();
        if (entry.value("kind").toString() == QLatin1String("batch"))
            texts << entry.value("text").toString();
    }
    return texts;
}

} // namespace

// What the tool sends and reads on each engine edition: the procedure on SQL Server and
// managed instances, the direct read of the connected database on Azure SQL Database.
class TestEngineEditions : public QObject
{
    Q_OBJECT

private slots:
    void readsTheSameChainsOnEveryEdition_data();
    void readsTheSameChainsOnEveryEdition();
    void standInRefusesWhatAzureRefuses_data();
    void standInRefusesWhatAzureRefuses();
    void saysWhatAContainedUserLacks();
    void listsTheLogicalServersDatabases();
    void azureHostsGoEncryptedAndVerified();
};

void TestEngineEditions::readsTheSameChainsOnEveryEdition_data()
{
    QTest::addColumn<int>("version");
    QTest::addColumn<int>("edition");
    QTest::addColumn<QString>("database"); // after "/" in the address; empty: none
    QTest::addColumn<bool>("procedure");
    QTest::addColumn<QStringList>("spids");

    const QStringList all = {"53", "54", "55", "60", "61", "62"};
    QTest::newRow("2012") << 11 << 3 << QString() << true << all;
    QTest::newRow("2019") << 15 << 3 << QString() << true << all;
    QTest::newRow("2022") << 16 << 3 << QString() << true << all;
    QTest::newRow("managed-instance") << 12 << 8 << QString() << true << all;
    QTest::newRow("azure-sql-database-erp") << 12 << 5 << QStringLiteral("ERP") << false
                                            << QStringList{"53", "54", "55"};
    QTest::newRow("azure-sql-database-chinese-name") << 12 << 5 << QStringLiteral("人事") << false
                                                     << QStringList{"60", "61", "62"};
}

void TestEngineEditions::readsTheSameChainsOnEveryEdition()
{
    QFETCH(int, version);
    QFETCH(int, edition);
    QFETCH(QString, database);
    QFETCH(bool, procedure);
    QFETCH(QStringList, spids);

    StandinServer server;
    QString error;
    QVERIFY2(server.startWithJson(demo(version, edition), &error), qPrintable(error));
    Connection cn;
    ResultSet qry(&cn);
    const QString address = server.address() + (database.isEmpty() ? QString() : QLatin1Char('/') + database);
    const Outcome outcome = runLockQuery(cn, qry, address, Sql::creationScript());
    QVERIFY2(!outcome, outcome ? qPrintable(errorText(*outcome)) : "");
    QCOMPARE(cn.engineEdition(), edition);
    QCOMPARE(qry.fieldCount(), Sql::resultColumns().size());
    for (int i = 0; i < Sql::resultColumns().size(); ++i)
        QCOMPARE(qry.fields().at(i).name, Sql::resultColumns().at(i));
    QCOMPARE(column(qry, QStringLiteral("进程ID")), spids);
    QCOMPARE(column(qry, QStringLiteral("标志")).count(QStringLiteral("死锁的进程")), database.isEmpty() ? 2 : 1);

    const SessionContext context = readSessionContext(cn, true);
    QCOMPARE(context.viewServerState, std::optional<bool>(true));
    QVERIFY(context.waitsRead);
    QVector<ProcessRow> rows;
    QVERIFY(!readProcessRows(cn, &rows));
    // The input-buffer function exists on every edition here (version 12 included).
    QHash<qint64, QString> texts;
    const qint64 victim = spids.at(1).toLongLong();
    QVERIFY(!readInputBuffers(cn, {victim}, &texts));
    QVERIFY2(texts.value(victim).startsWith(victim == 54 ? QStringLiteral("update 库存") : QStringLiteral("select 姓名")),
             qPrintable(texts.value(victim)));

    const QStringList sent = batches(server.log());
    QCOMPARE(sent.contains(Sql::runStatement()), procedure);
    if (procedure)
        return;
    // Azure SQL Database: nothing created, no USE, no other database's names, no process table.
    for (const QString &text : sent) {
        QVERIFY2(!text.contains(QLatin1String("create proc"), Qt::CaseInsensitive), qPrintable(text));
        QVERIFY2(!text.contains(QLatin1String("sysprocesses"), Qt::CaseInsensitive), qPrintable(text));
        QVERIFY2(!text.contains(QLatin1String("master.."), Qt::CaseInsensitive), qPrintable(text));
        QVERIFY2(!text.trimmed().startsWith(QLatin1String("use "), Qt::CaseInsensitive), qPrintable(text));
        QVERIFY2(text.contains(QLatin1String("set lock_timeout 1000; set deadlock_priority low;"), Qt::CaseInsensitive),
                 qPrintable(text));
    }
}

void TestEngineEditions::standInRefusesWhatAzureRefuses_data()
{
    QTest::addColumn<QString>("statement");
    QTest::addColumn<int>("number");

    QTest::newRow("use") << "use master" << 40508;
    QTest::newRow("use-own-database") << "use ERP" << 0;
    QTest::newRow("three-part-name") << QStringLiteral("select name from 人事.sys.tables") << 40515;
    QTest::newRow("process-table-in-master") << "select spid from master..sysprocesses" << 40515;
    QTest::newRow("process-table") << "select spid from sysprocesses" << 208;
    QTest::newRow("procedure-creation") << Sql::creationStatement(Sql::creationScript()) << 40515;
    // The connected database's own name is allowed.
    QTest::newRow("own-database") << "select 1 from ERP.sys.objects" << 102;
}

void TestEngineEditions::standInRefusesWhatAzureRefuses()
{
    QFETCH(QString, statement);
    QFETCH(int, number);
    StandinServer server;
    QString error;
    QVERIFY2(server.startWithJson(demo(12, 5), &error), qPrintable(error));
    Connection cn;
    QVERIFY(!cn.setServerAddress(server.address() + QStringLiteral("/ERP")));
    QVERIFY(!cn.open());
    const Outcome outcome = cn.execute(statement);
    QCOMPARE(outcome ? outcome->number : 0, number);
}

void TestEngineEditions::saysWhatAContainedUserLacks()
{
    const QJsonArray logins{QJsonObject{{"user", "sa"}, {"password", Settings().password}, {"view_database_state", false}}};
    StandinServer server;
    QString error;
    QVERIFY2(server.startWithJson(demo(12, 5, logins), &error), qPrintable(error));
    Connection cn;
    ResultSet qry(&cn);
    const Outcome outcome = runLockQuery(cn, qry, server.address() + QStringLiteral("/ERP"), Sql::creationScript());
    // Never an empty list that reads as "nothing blocks": the server's refusal names the right.
    QVERIFY(outcome);
    QCOMPARE(outcome->number, 300);
    QVERIFY2(outcome->message.contains(QLatin1String("VIEW DATABASE STATE")), qPrintable(outcome->message));
    const SessionContext context = readSessionContext(cn, false);
    QCOMPARE(context.viewServerState, std::optional<bool>(false));
    QVERIFY2(rightsWarning(context).contains(QLatin1String("VIEW DATABASE STATE")), qPrintable(rightsWarning(context)));
}

void TestEngineEditions::listsTheLogicalServersDatabases()
{
    StandinServer server;
    QString error;
    QVERIFY2(server.startWithJson(demo(12, 5), &error), qPrintable(error));
    Connection cn;
    QVERIFY(!cn.setServerAddress(server.address()));
    QVERIFY(!cn.open());
    QCOMPARE(cn.database(), QStringLiteral("master"));
    QStringList names;
    QVERIFY(!readLogicalServerDatabases(cn, &names));
    QCOMPARE(names, QStringList({QStringLiteral("ERP"), QStringLiteral("人事")}));
    QCOMPARE(databaseAddress(server.address(), names.last()), server.address() + QStringLiteral("/人事"));
}

// FreeTDS 1.3.17 sends the name it was given to dbopen as the login's server name (seen
// here on loopback as host:port); an Azure gateway gets the bare host, and an Azure host
// is never reached unencrypted or unverified. No connection is made to one.
void TestEngineEditions::azureHostsGoEncryptedAndVerified()
{
    StandinServer server;
    QString error;
    QVERIFY2(server.startWithJson(demo(12, 5), &error), qPrintable(error));
    Connection cn;
    QVERIFY(!cn.setServerAddress(server.address() + QStringLiteral("/ERP")));
    QVERIFY(!cn.open());
    QVERIFY2(server.log().contains("\"server\":\"127.0.0.1:" + QByteArray::number(server.port()) + "\""),
             server.log().constData());

    const ServerAddress azure{QStringLiteral("contoso.database.windows.net"), QString(), 1433, QStringLiteral("ERP")};
    Settings settings;
    Error refusal;
    const auto configuration = ClientConfiguration::acquire(settings, azure, &refusal);
    if (!configuration && refusal.message.contains(QStringLiteral("证书颁发机构")))
        QSKIP("no system certificate authorities on this machine");
    QVERIFY2(configuration, qPrintable(refusal.message));
    QCOMPARE(configuration->serverName(), QByteArray("contoso.database.windows.net"));
    QVERIFY(configuration->checksCertificate());

    settings.encryption = QStringLiteral("off");
    QVERIFY(!ClientConfiguration::acquire(settings, azure, &refusal));
    QVERIFY2(refusal.message.contains(QStringLiteral("只接受加密的连接")), qPrintable(refusal.message));
}

QTEST_GUILESS_MAIN(TestEngineEditions)
#include "tst_engineeditions.moc"
