#include "connection.h"
#include "enrichment.h"
#include "lockquery.h"
#include "resultset.h"
#include "settings.h"
#include "sqltext.h"
#include "standinserver.h"

#include <QtTest>

namespace {

QJsonObject session(int spid, int blocked)
{
    return QJsonObject{{"spid", spid},          {"kpid", spid * 10},      {"blocked", blocked},
                       {"dbid", 1},             {"uid", 1},               {"loginame", "app"},
                       {"cpu", 5},              {"login_time", "2026-12-13 09:00:00.000"},
                       {"open_tran", blocked ? 0 : 1},                    {"status", "sleeping"},
                       {"hostname", "HOST"},    {"program_name", "prog"}, {"hostprocess", "1234"},
                       {"nt_domain", ""},       {"net_address", "0050569A0001"},
                       {"inputbuffer", "select 1"}};
}

QByteArray scenario(QJsonObject extra = {})
{
    extra.insert("sessions", QJsonArray{session(60, 0), session(61, 60)});
    extra.insert("include_connections", false);
    return QJsonDocument(extra).toJson(QJsonDocument::Compact);
}

// The log entries of the batches whose text contains `fragment`.
QVector<QJsonObject> batches(const QByteArray &log, const QString &fragment)
{
    QVector<QJsonObject> found;
    for (const QByteArray &line : log.split('\n')) {
        const QJsonObject entry = QJsonDocument::fromJson(line).object();
        if (entry.value("kind").toString() == QLatin1String("batch")
            && entry.value("text").toString().contains(fragment))
            found << entry;
    }
    return found;
}

Settings quickSettings(int queryTimeoutSeconds)
{
    Settings settings;
    settings.loginTimeoutSeconds = 5;
    settings.queryTimeoutSeconds = queryTimeoutSeconds;
    return settings;
}

} // namespace

// The SET options the tool's batches run with, as the stand-in's log records them.
class TestSessionOptions : public QObject
{
    Q_OBJECT
private slots:
    void existenceCheckWaitsOnlyBrieflyOnTheCatalogue();
    void textSizeTravelsWithTheFirstBatch();
    void defaultsHoldAfterABatchWhoseEndDidNotRun_data();
    void defaultsHoldAfterABatchWhoseEndDidNotRun();
};

void TestSessionOptions::existenceCheckWaitsOnlyBrieflyOnTheCatalogue()
{
    // Another session's uncommitted DDL holds master's catalogue.
    StandinServer server;
    QString error;
    QVERIFY2(server.startWithJson(scenario({{"server", QJsonObject{{"databases", QJsonObject{{"1", QJsonObject{
                                                                      {"catalog_locked", true}}}}}}}}),
                                  &error),
             qPrintable(error));
    Connection cn;
    cn.setSettings(quickSettings(4));
    ResultSet qry(&cn);
    const Outcome outcome = runLockQuery(cn, qry, server.address(), Sql::creationScript());
    QVERIFY(outcome);
    QCOMPARE(outcome->number, 1222);
    const QVector<QJsonObject> checks = batches(server.log(), Sql::existenceQuery());
    QCOMPARE(checks.size(), 1);
    QCOMPARE(checks[0].value("options").toObject().value("lock_timeout").toInt(), 1000);
}

void TestSessionOptions::textSizeTravelsWithTheFirstBatch()
{
    StandinServer server;
    QString error;
    QVERIFY2(server.startWithJson(scenario(), &error), qPrintable(error));
    Connection cn;
    cn.setSettings(quickSettings(10));
    ResultSet qry(&cn);
    const Outcome outcome = runLockQuery(cn, qry, server.address(), Sql::creationScript());
    QVERIFY2(!outcome, outcome ? qPrintable(errorText(*outcome)) : "");
    const QVector<QJsonObject> all = batches(server.log(), QString());
    QVERIFY(all.size() >= 4);
    // The login's first batch is the read of the engine edition; the designed steps follow
    // as designed: the existence check, the creation as the first statement of its batch,
    // the run statement.
    QCOMPARE(all[0].value("text").toString(), QStringLiteral("set textsize 2147483647;\n") + Sql::engineEditionQuery());
    QCOMPARE(all[1].value("text").toString(), Sql::existenceBatch());
    QCOMPARE(all[2].value("text").toString(), Sql::creationStatement(Sql::creationScript()));
    QCOMPARE(all[3].value("text").toString(), Sql::runStatement());
    QCOMPARE(server.log().count("set textsize"), 1);
}

void TestSessionOptions::defaultsHoldAfterABatchWhoseEndDidNotRun_data()
{
    QTest::addColumn<QString>("first");
    QTest::newRow("guarded-read-cancelled-at-the-time-out") << "locks";
    QTest::newRow("kill-batch") << "kill";
}

void TestSessionOptions::defaultsHoldAfterABatchWhoseEndDidNotRun()
{
    QFETCH(QString, first);
    StandinServer server;
    QString error;
    QVERIFY2(server.startWithJson(scenario({{"faults", QJsonObject{{"delay_ms", QJsonObject{{"read", 3000}}}}}}),
                                  &error),
             qPrintable(error));
    Connection cn;
    cn.setSettings(quickSettings(1));
    QVERIFY(!cn.setServerAddress(server.address()));
    QVERIFY(!cn.open());
    if (first == QLatin1String("locks")) {
        const SessionLocks locks = readSessionLocks(cn, 60, 16);
        QVERIFY(locks.error);
        QVERIFY(cn.isOpen());
    } else {
        ResultSet kill(&cn);
        kill.setCommandText(Sql::sessionKillBatch(60, QDateTime(QDate(2026, 12, 13), QTime(9, 0), Qt::UTC)));
        const Outcome outcome = kill.open();
        QVERIFY2(!outcome, outcome ? qPrintable(errorText(*outcome)) : "");
    }
    QVERIFY(!cn.execute(QStringLiteral("select 1")));
    const QVector<QJsonObject> after = batches(server.log(), QStringLiteral("select 1"));
    QVERIFY(!after.isEmpty());
    const QJsonObject options = after.last().value("options").toObject();
    QCOMPARE(options.value("lock_timeout").toInt(), -1);
    QCOMPARE(options.value("isolation").toString(), QStringLiteral("read committed"));
    QCOMPARE(options.value("deadlock_priority").toString(), QStringLiteral("normal"));
    QCOMPARE(options.value("nocount").toBool(), false);
}

QTEST_GUILESS_MAIN(TestSessionOptions)
#include "tst_sessionoptions.moc"
