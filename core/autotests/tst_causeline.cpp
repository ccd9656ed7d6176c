#include "blockingsample.h"
#include "causeline.h"

#include <QTest>

Q_DECLARE_METATYPE(SessionFacts)

class TestCauseLine : public QObject
{
    Q_OBJECT
private slots:
    void saysWhyTheHeadHoldsOthers_data();
    void saysWhyTheHeadHoldsOthers();
    void namesTheHeadHoldingTheOldestTransaction_data();
    void namesTheHeadHoldingTheOldestTransaction();
};

namespace {

const QDateTime now(QDate(2026, 12, 13), QTime(9, 10), Qt::UTC);

SessionFacts sleeping(int openTransactions)
{
    SessionFacts f;
    f.status = QStringLiteral("sleeping");
    f.openTransactions = openTransactions;
    f.isolation = 2;
    f.lastRequestEnd = now.addSecs(-12 * 60 - 3);
    return f;
}

} // namespace

void TestCauseLine::saysWhyTheHeadHoldsOthers_data()
{
    QTest::addColumn<bool>("known");
    QTest::addColumn<SessionFacts>("facts");
    QTest::addColumn<bool>("rcsi");
    QTest::addColumn<QStringList>("victimWaits"); // "type|resource"
    QTest::addColumn<QString>("line");

    SessionFacts idle = sleeping(2);
    QTest::newRow("idle-with-open-transactions") << true << idle << false << QStringList() << "空闲 12 分 3 秒，2 个未提交的事务";
    QTest::newRow("idle-without-transactions-says-nothing") << true << sleeping(0) << false << QStringList() << "";

    SessionFacts old = sleeping(1);
    old.transactionBegin = now.addSecs(-3 * 3600 - 5 * 60);
    old.implicitTransaction = true;
    QTest::newRow("old-implicit-transaction") << true << old << false << QStringList()
                                              << "空闲 12 分 3 秒，1 个未提交的事务；最早的事务已开始 3 小时 5 分；隐式事务";

    SessionFacts serializable = sleeping(0);
    serializable.status = QStringLiteral("running");
    serializable.isolation = 4;
    QTest::newRow("serializable-in-rcsi-database") << true << serializable << true << QStringList()
                                                   << "隔离级别：可序列化（该库已启用读已提交快照）";
    serializable.isolation = 1;
    QTest::newRow("read-uncommitted") << true << serializable << false << QStringList() << "隔离级别：未提交读";
    serializable.isolation = 2;
    QTest::newRow("read-committed-is-no-cause") << true << serializable << true << QStringList() << "";

    SessionFacts rollback = sleeping(1);
    rollback.status = QStringLiteral("running");
    rollback.command = QStringLiteral("KILLED/ROLLBACK");
    rollback.percentComplete = 40.4;
    rollback.msLeft = 12000;
    QTest::newRow("rolling-back") << true << rollback << false << QStringList() << "正在回滚：已完成 40%，约剩 12.0 秒";

    QTest::newRow("application-lock") << false << SessionFacts() << false
                                      << QStringList{"LCK_M_X|APPLICATION: 6:0:[月结]:(8ad6a4e2)",
                                                     "LCK_M_X|APPLICATION: 6:0:[月结]:(8ad6a4e2)"}
                                      << "持有应用程序锁 [月结]";
    QTest::newRow("compile-lock") << false << SessionFacts() << false
                                  << QStringList{"LCK_M_X|OBJECT: 5:613577224:0 [COMPILE]"} << "持有编译锁";
    QTest::newRow("pfs-latch") << false << SessionFacts() << false << QStringList{"PAGELATCH_UP|2:1:1"}
                               << "持有页闩锁 PFS 2:1:1";
    QTest::newRow("ordinary-key-lock-says-nothing") << false << SessionFacts() << false
                                                    << QStringList{"LCK_M_S|KEY: 5:72057594045136896 (0a)"} << "";
    QTest::newRow("idle-and-application-lock") << true << idle << false
                                               << QStringList{"LCK_M_X|APPLICATION: 6:0:[月结]:(8ad6a4e2)"}
                                               << "空闲 12 分 3 秒，2 个未提交的事务；持有应用程序锁 [月结]";
}

void TestCauseLine::saysWhyTheHeadHoldsOthers()
{
    QFETCH(bool, known);
    QFETCH(SessionFacts, facts);
    QFETCH(bool, rcsi);
    QFETCH(QStringList, victimWaits);
    QFETCH(QString, line);
    DatabaseFacts database;
    database.readCommittedSnapshot = rcsi;
    QVector<VictimWait> victims;
    for (const QString &w : victimWaits)
        victims.append({w.section(QLatin1Char('|'), 0, 0), w.section(QLatin1Char('|'), 1)});
    QCOMPARE(causeLine(known ? &facts : nullptr, &database, now, victims), line);
}

void TestCauseLine::namesTheHeadHoldingTheOldestTransaction_data()
{
    QTest::addColumn<qint64>("spid");
    QTest::addColumn<int>("loginOffsetMs"); // from the sampled session's login time
    QTest::addColumn<QString>("database");
    QTest::addColumn<QString>("headCause");

    const QString idle = QStringLiteral("空闲 12 分 3 秒，2 个未提交的事务");
    QTest::newRow("head") << qint64(53) << 0 << "ERP" << idle + "；持有服务器上最早的未提交事务（库 ERP）";
    QTest::newRow("database-unknown") << qint64(53) << 0 << "" << idle + "；持有服务器上最早的未提交事务";
    // Another session that had the same id.
    QTest::newRow("id-reused") << qint64(53) << 1000 << "ERP" << idle;
    // A blocker that waits on another is no head.
    QTest::newRow("middle-of-a-chain") << qint64(54) << 0 << "ERP" << idle;
    QTest::newRow("blocks-nobody") << qint64(55) << 0 << "ERP" << idle;
}

void TestCauseLine::namesTheHeadHoldingTheOldestTransaction()
{
    QFETCH(qint64, spid);
    QFETCH(int, loginOffsetMs);
    QFETCH(QString, database);
    QFETCH(QString, headCause);
    // 53 blocks 54, which blocks 55; 53 has its cause.
    BlockingSample sample;
    sample.ok = true;
    for (const qint64 id : {53, 54, 55}) {
        SampledSession s;
        s.spid = id;
        s.loginTime = now.addSecs(-3600 - id);
        s.blocker = id == 53 ? 0 : id - 1;
        s.cause = id == 53 ? QStringLiteral("空闲 12 分 3 秒，2 个未提交的事务") : QString();
        sample.sessions << s;
    }
    const QDateTime login = sample.session(spid)->loginTime.addMSecs(loginOffsetMs);
    markOldestTransactionHead(&sample, spid, login, database);
    QCOMPARE(sample.session(53)->cause, headCause);
    QVERIFY(sample.session(54)->cause.isEmpty() && sample.session(55)->cause.isEmpty());
    // Marked once however often the same read meets the sample.
    markOldestTransactionHead(&sample, spid, login, database);
    QCOMPARE(sample.session(53)->cause, headCause);
}

QTEST_APPLESS_MAIN(TestCauseLine)
#include "tst_causeline.moc"
