/*
 * Exercises the KILL helpers with table-driven Qt tests: which blocking-forest nodes are offered
 * the action and with what text, which statement a target becomes, and where the audit file lands.
 * The offer test rebuilds one shared forest from the row string for every case. It finds the node
 * by its id and compares killOffer's enabled flag, menu text and a fragment of its reason. The
 * audit-path test changes XDG_STATE_HOME around one call and restores it before comparing.
 */
#include "killaction.h"
#include "killaudit.h"

#include <QtTest>

// Which rows may be offered KILL, the statement it sends, and where its audit goes.
class tst_KillAction : public QObject
{
    Q_OBJECT
private slots:
    void offersOnlyUserSessionsThatBlock_data();
    void offersOnlyUserSessionsThatBlock();
    void statementIsBuiltFromNumbersAndGuids_data();
    void statementIsBuiltFromNumbersAndGuids();
    void auditFileFollowsXdgStateHome_data();
    void auditFileFollowsXdgStateHome();
};

// 61 blocks 62; 75 blocks nobody; 20 (a system id) blocks 76; 60 blocks 90; 81 waits on
// an orphaned transaction, 83 on a latch, 85 on 99, which is not in the result.
const char *const forestRows = "61:0 62:61 75:0 20:0 76:20 60:0 90:60 81:-2 83:-4 85:99";

void tst_KillAction::offersOnlyUserSessionsThatBlock_data()
{
    QTest::addColumn<qint64>("spid");  // the node: a session, a negative blocker or a gone one
    QTest::addColumn<qint64>("ownSpid");
    QTest::addColumn<int>("userProcess"); // -1: unknown
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("menuText");
    QTest::addColumn<QString>("reason"); // a fragment; empty: no reason

    QTest::newRow("head") << qint64(61) << qint64(55) << -1 << true << "结束进程 61（KILL 61）…" << "";
    QTest::newRow("victim-blocks-nobody") << qint64(62) << qint64(55) << -1 << false << "结束进程 62（KILL 62）…" << "没有阻塞其他进程";
    QTest::newRow("idle") << qint64(75) << qint64(55) << -1 << false << "结束进程 75（KILL 75）…" << "没有阻塞其他进程";
    // Own-session is checked before the user-process and blocking checks. So 61 is refused here
    // even though it blocks 62 and is flagged a user process.
    QTest::newRow("own-session") << qint64(61) << qint64(61) << 1 << false << "结束进程 61（KILL 61）…" << "本工具自己的会话";
    // With no user-process flag, ids of 50 and below count as system sessions, so 20 is refused
    // although it blocks 76. The next row shows a known flag overriding that rule.
    QTest::newRow("system-id-unknown-kind") << qint64(20) << qint64(55) << -1 << false << "结束进程 20（KILL 20）…" << "系统会话";
    QTest::newRow("system-id-but-user-process") << qint64(20) << qint64(55) << 1 << true << "结束进程 20（KILL 20）…" << "";
    QTest::newRow("not-a-user-process") << qint64(60) << qint64(55) << 0 << false << "结束进程 60（KILL 60）…" << "系统会话";
    QTest::newRow("orphaned-transaction") << qint64(-2) << qint64(55) << -1 << true << "结束孤立的分布式事务（KILL '<UOW>'）…" << "sys.dm_tran_locks";
    QTest::newRow("latch") << qint64(-4) << qint64(55) << -1 << false << "结束进程（KILL）…" << "无法确定闩锁的持有者";
    // 85 waits on 99, so the forest holds a node for 99 that matches no row. That node is reported
    // as no longer in the result rather than offered.
    QTest::newRow("gone-blocker") << qint64(99) << qint64(55) << -1 << false << "结束进程 99（KILL 99）…" << "已不在结果中";
}

void tst_KillAction::offersOnlyUserSessionsThatBlock()
{
    QFETCH(qint64, spid);
    QFETCH(qint64, ownSpid);
    QFETCH(int, userProcess);
    QFETCH(bool, enabled);
    QFETCH(QString, menuText);
    QFETCH(QString, reason);

    QVector<BlockingRow> rows;
    // Each space-separated entry is id:blocker, parsed into a row with no login time; killOffer
    // reads no login time.
    for (const QString &row : QString::fromLatin1(forestRows).split(QLatin1Char(' '))) {
        const QStringList parts = row.split(QLatin1Char(':'));
        rows.append({parts[0].toLongLong(), parts[1].toLongLong(), QDateTime()});
    }
    const BlockingForest forest = BlockingForest::build(rows);
    // If several nodes carry the id, the last one is used; QVERIFY fails the row when none does.
    int node = -1;
    for (int n = 0; n < forest.nodes().size(); ++n) {
        if (forest.node(n).spid == spid)
            node = n;
    }
    QVERIFY(node >= 0);

    // The integer column becomes the optional flag: -1 leaves it unknown, 1 means a user process,
    // 0 means not one.
    const KillOffer offer = killOffer(forest, node, ownSpid,
                                      userProcess < 0 ? std::nullopt : std::optional<bool>(userProcess == 1));
    QCOMPARE(offer.enabled, enabled);
    QCOMPARE(offer.menuText, menuText);
    // An empty fragment requires an empty reason; otherwise the reason only has to contain the
    // fragment, and the failure message shows the whole reason.
    if (reason.isEmpty())
        QVERIFY(offer.reason.isEmpty());
    else
        QVERIFY2(offer.reason.contains(reason), qPrintable(offer.reason));
}

void tst_KillAction::statementIsBuiltFromNumbersAndGuids_data()
{
    QTest::addColumn<qint64>("spid");
    QTest::addColumn<QString>("uow");
    QTest::addColumn<QString>("statement");

    QTest::newRow("session") << qint64(61) << QString() << "KILL 61";
    QTest::newRow("uow-upper-case-without-braces")
        << qint64(-2) << "{d5499c66-e398-45ca-bf7e-dc9c194b48cf}" << "KILL 'D5499C66-E398-45CA-BF7E-DC9C194B48CF'";
    // Text that is no GUID never reaches the statement.
    QTest::newRow("uow-not-a-guid") << qint64(-2) << "x'; shutdown --" << "";
    // An orphan with no unit of work has a null QUuid, which yields an empty statement. The same
    // happens with the non-GUID text above, since QUuid turns it into a null id.
    QTest::newRow("orphan-without-uow") << qint64(-2) << QString() << "";
}

void tst_KillAction::statementIsBuiltFromNumbersAndGuids()
{
    QFETCH(qint64, spid);
    QFETCH(QString, uow);
    QFETCH(QString, statement);

    // Only -2 selects the orphan path. QUuid accepts the text with braces and gives a null id for
    // text that is not a GUID.
    const KillTarget target = spid == -2 ? KillTarget::orphan(QUuid(uow)) : KillTarget::session(spid, QDateTime());
    QCOMPARE(killStatementFor(target), statement);
}

void tst_KillAction::auditFileFollowsXdgStateHome_data()
{
    QTest::addColumn<QByteArray>("xdgStateHome");
    QTest::addColumn<QString>("path");

    QTest::newRow("set") << QByteArray("/srv/state") << "/srv/state/morvane/kill.log";
    QTest::newRow("unset") << QByteArray() << QDir::homePath() + "/.local/state/morvane/kill.log";
    // A relative value is ignored just like an unset one, so both fall back to the home folder.
    QTest::newRow("relative-ignored") << QByteArray("state") << QDir::homePath() + "/.local/state/morvane/kill.log";
}

void tst_KillAction::auditFileFollowsXdgStateHome()
{
    QFETCH(QByteArray, xdgStateHome);
    QFETCH(QString, path);

    // The variable is restored before QCOMPARE, because a failed comparison returns from the
    // function and would leave the changed environment to later rows. A null saved value is
    // restored as unset.
    const QByteArray saved = qgetenv("XDG_STATE_HOME");
    if (xdgStateHome.isEmpty())
        qunsetenv("XDG_STATE_HOME");
    else
        qputenv("XDG_STATE_HOME", xdgStateHome);
    const QString actual = KillAudit::defaultPath();
    if (saved.isNull())
        qunsetenv("XDG_STATE_HOME");
    else
        qputenv("XDG_STATE_HOME", saved);
    QCOMPARE(actual, path);
}

// Runs the tests without creating an application object.
QTEST_APPLESS_MAIN(tst_KillAction)
#include "tst_killaction.moc"
