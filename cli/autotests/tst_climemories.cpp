#include "standinserver.h"
#include "toolrun.h"

#include <QJsonArray>
#include <QtTest>

namespace {

// The demo with `server` keys added or replaced.
QByteArray demo(const QJsonObject &server)
{
    QFile file(QStringLiteral(MORVANE_TEST_DATA_DIR "/../../standin/scenarios/demo.json"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
    QJsonObject model = root.value("server").toObject();
    for (auto it = server.begin(); it != server.end(); ++it)
        model.insert(it.key(), it.value());
    root.insert("server", model);
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

// The tree's line of session `spid` (its head's or a victim's).
QByteArray lineOf(const QByteArray &tree, int spid)
{
    for (const QByteArray &line : tree.split('\n')) {
        const QByteArray bare = line.startsWith("\xe2\x94") ? line.mid(line.indexOf(' ') + 1) : line;
        if (bare.startsWith(QByteArray::number(spid) + "  "))
            return line;
    }
    return {};
}

} // namespace

// What the server keeps besides the chains: who holds the version store (head 60, in a
// database with read-committed snapshot) and escalation on the table 62 waits on.
class TestCliMemories : public QObject
{
    Q_OBJECT

private slots:
    void showsVersionStoreAndEscalation_data();
    void showsVersionStoreAndEscalation();
    void jsonCarriesBoth();
};

void TestCliMemories::showsVersionStoreAndEscalation_data()
{
    QTest::addColumn<QJsonObject>("server");
    QTest::addColumn<QString>("head60");   // expected in 60's line ("" for no version-store clause)
    QTest::addColumn<QString>("victim62"); // expected in 62's line
    QTest::addColumn<QString>("warning");  // expected on stderr, "" for none

    const QString both = QStringLiteral("保留版本存储 411 秒，tempdb 版本存储 1800 MB");
    const QString escalated = QStringLiteral("锁定对象：人事.dbo.payroll 表；表锁升级 3 次（尝试 5 次，LOCK_ESCALATION = TABLE）");
    QTest::newRow("both-read") << QJsonObject() << both << escalated << QString();
    QTest::newRow("space-view-before-2016-sp2")
        << QJsonObject{{"version", 13}, {"build", 4001}} << QStringLiteral("保留版本存储 411 秒  ") << escalated
        << QString();
    QTest::newRow("version-store-denied")
        << QJsonObject{{"denied_views", QJsonArray{"dm_tran_version_store_space_usage"}}} << QString() << escalated
        << QStringLiteral("版本存储读取失败：无权限");
    QTest::newRow("escalation-denied")
        << QJsonObject{{"denied_views", QJsonArray{"dm_db_index_operational_stats"}}} << both
        << QStringLiteral("锁定对象：人事.dbo.payroll 表；表锁升级：无权限") << QStringLiteral("锁升级读取失败：无权限");
}

void TestCliMemories::showsVersionStoreAndEscalation()
{
    QFETCH(QJsonObject, server);
    QFETCH(QString, head60);
    QFETCH(QString, victim62);
    QFETCH(QString, warning);
    StandinServer standin;
    QString error;
    QVERIFY2(standin.startWithJson(demo(server), &error), qPrintable(error));
    const Run run = runTool({"--tree", standin.address()});
    QVERIFY2(run.exitCode == 0, run.err.constData());
    const QString line60 = QString::fromUtf8(lineOf(run.out, 60));
    // A refused read marks only its own part: the rest of the cause and the objects stay.
    QVERIFY2(line60.contains(QStringLiteral("隔离级别：可序列化")), qPrintable(line60));
    if (head60.isEmpty())
        QVERIFY2(!line60.contains(QStringLiteral("保留版本存储")), qPrintable(line60));
    else
        QVERIFY2(line60.contains(head60), qPrintable(line60));
    const QString line62 = QString::fromUtf8(lineOf(run.out, 62));
    QVERIFY2(line62.contains(victim62), qPrintable(line62));
    // A row lock is no table lock: no escalation there.
    const QString line61 = QString::fromUtf8(lineOf(run.out, 61));
    QVERIFY2(line61.contains(QStringLiteral("锁定对象：人事")) && !line61.contains(QStringLiteral("表锁升级")),
             qPrintable(line61));
    QVERIFY(!lineOf(run.out, 54).contains("表锁升级"));
    if (warning.isEmpty())
        QVERIFY2(!run.err.contains("读取失败"), run.err.constData());
    else
        QVERIFY2(QString::fromUtf8(run.err).contains(warning), run.err.constData());
}

void TestCliMemories::jsonCarriesBoth()
{
    StandinServer standin;
    QString error;
    QVERIFY2(standin.startWithJson(demo({}), &error), qPrintable(error));
    const Run run = runTool({"--json", standin.address()});
    QVERIFY2(run.exitCode == 0, run.err.constData());
    const QJsonObject root = QJsonDocument::fromJson(run.out).object();
    const QJsonObject store = root.value("version_store").toObject();
    QCOMPARE(store.value("reserved_kb").toInteger(), 1843200);
    const QJsonArray holders = store.value("sessions").toArray();
    QCOMPARE(holders.size(), 1);
    QCOMPARE(holders.first().toObject().value("session_id").toInteger(), 60);
    QCOMPARE(holders.first().toObject().value("elapsed_seconds").toInteger(), 411);
    int escalations = 0;
    for (const QJsonValue &row : root.value("rows").toArray()) {
        const QJsonObject escalation = row.toObject().value("object").toObject().value("lock_escalation").toObject();
        if (escalation.isEmpty())
            continue;
        ++escalations;
        QCOMPARE(row.toObject().value("wait_resource").toString().left(7), QStringLiteral("OBJECT:"));
        QCOMPARE(escalation.value("promotions").toInteger(), 3);
        QCOMPARE(escalation.value("attempts").toInteger(), 5);
        QCOMPARE(escalation.value("mode").toString(), QStringLiteral("TABLE"));
    }
    QCOMPARE(escalations, 1);
}

QTEST_GUILESS_MAIN(TestCliMemories)
#include "tst_climemories.moc"
