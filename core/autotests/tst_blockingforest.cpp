#include "blockingforest.h"

#include <QtTest>

namespace {

const QDateTime loggedIn = QDateTime::fromString(QStringLiteral("2026-12-13T09:00:00"), Qt::ISODate);

// "61:0 58:61 77:58" → rows (spid:blocker), all logged in at the same time.
QVector<BlockingRow> parse(const QString &rows)
{
    QVector<BlockingRow> parsed;
    for (const QString &row : rows.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QStringList parts = row.split(QLatin1Char(':'));
        parsed.append({parts[0].toLongLong(), parts[1].toLongLong(), loggedIn});
    }
    return parsed;
}

// A session as its spid, a synthetic top as "gone N" or "neg N"; then the marks
// (!self, @cycle, #threads, +other blockers of its threads), the total below it in brackets and the children in
// parentheses. Tops separated by spaces, in order.
QString render(const BlockingForest &forest, int n)
{
    const BlockingForest::Node &node = forest.node(n);
    QString text = node.kind == BlockingForest::Kind::Session ? QString::number(node.spid)
                 : node.kind == BlockingForest::Kind::Gone    ? QStringLiteral("gone%1").arg(node.spid)
                                                              : QStringLiteral("neg%1").arg(node.spid);
    if (node.selfBlocked)
        text += QStringLiteral("!self");
    if (node.inCycle)
        text += QStringLiteral("@cycle");
    if (node.rows.size() > 1)
        text += QStringLiteral("#%1").arg(node.rows.size());
    for (const qint64 other : node.otherBlockers)
        text += QStringLiteral("+%1").arg(other);
    if (node.blockedTotal > 0)
        text += QStringLiteral("[%1]").arg(node.blockedTotal);
    if (!node.children.isEmpty()) {
        QStringList children;
        for (int child : node.children) {
            if (forest.node(child).parent != n || forest.node(child).depth != node.depth + 1)
                return QStringLiteral("inconsistent at %1").arg(child);
            children << render(forest, child);
        }
        text += QLatin1Char('(') + children.join(QLatin1Char(' ')) + QLatin1Char(')');
    }
    return text;
}

QString render(const BlockingForest &forest)
{
    QStringList tops;
    for (int top : forest.tops())
        tops << render(forest, top);
    return tops.join(QLatin1Char(' '));
}

} // namespace

class tst_BlockingForest : public QObject
{
    Q_OBJECT
private slots:
    void forests_data();
    void forests();
    void everyRowHasItsSessionsNode();
    void deepChainNeedsNoRecursion();
    void waitsMatchSpidAndLoginTime();
    void headsTiedOnCountGoByLongestWait();
    void readableWaits_data();
    void readableWaits();
};

void tst_BlockingForest::forests_data()
{
    QTest::addColumn<QString>("rows");
    QTest::addColumn<QString>("forest");
    QTest::addColumn<int>("chains");
    QTest::addColumn<int>("blocked");

    // The result is ordered by 进程ID, so a victim may come before its head.
    QTest::newRow("chain of three") << "58:61 61:0 77:58" << "61[2](58[1](77))" << 1 << 2;
    QTest::newRow("two heads, the bigger first")
        << "51:0 52:51 60:0 61:60 62:60" << "60[2](61 62) 51[1](52)" << 2 << 3;
    QTest::newRow("nothing blocks") << "53:0 51:0 52:0" << "51 52 53" << 0 << 0;
    QTest::newRow("blocked by itself only") << "70:0 70:70 70:70" << "70!self#3" << 0 << 0;
    QTest::newRow("parallel session heading a chain")
        << "70:0 70:70 71:70 70:70" << "70!self#3[1](71)" << 1 << 1;
    QTest::newRow("parallel victim, threads on another blocker too")
        << "71:0 72:71 72:72 72:73 73:0" << "71[1](72!self#3+73) 73" << 1 << 1;
    QTest::newRow("parallel victim whose threads wait on three sessions")
        << "71:0 73:0 75:0 72:71 72:73 72:75 72:73" << "71[1](72#4+73+75) 73 75" << 1 << 1;
    QTest::newRow("orphaned, recovery, latch")
        << "80:-2 81:-3 82:-4 83:-2" << "neg-2[2](80 83) neg-4[1](82) neg-3[1](81)" << 3 << 4;
    QTest::newRow("blocker gone") << "90:99 91:90" << "gone99[2](90[1](91))" << 1 << 2;
    QTest::newRow("cycle") << "41:40 40:41" << "40@cycle[1](41@cycle)" << 1 << 1;
    QTest::newRow("cycle with a tail")
        << "40:42 41:40 42:41 43:41" << "40@cycle[3](41@cycle[2](42@cycle 43))" << 1 << 3;
    QTest::newRow("self-blocked on a cycle")
        << "40:41 41:40 41:41" << "40@cycle[1](41!self@cycle#2)" << 1 << 1;
}

void tst_BlockingForest::forests()
{
    QFETCH(QString, rows);
    const BlockingForest forest = BlockingForest::build(parse(rows));
    QTEST(render(forest), "forest");
    QTEST(forest.chainCount(), "chains");
    QTEST(forest.blockedCount(), "blocked");
}

void tst_BlockingForest::everyRowHasItsSessionsNode()
{
    const QVector<BlockingRow> rows = parse(QStringLiteral("70:0 71:70 70:70 72:99"));
    const BlockingForest forest = BlockingForest::build(rows);
    QCOMPARE(forest.nodeOfRow(0), forest.nodeOfRow(2));
    for (int r = 0; r < rows.size(); ++r)
        QCOMPARE(forest.node(forest.nodeOfRow(r)).spid, rows[r].spid);
    QCOMPARE(forest.node(forest.topOf(forest.nodeOfRow(1))).spid, 70);
    QCOMPARE(forest.node(forest.topOf(forest.nodeOfRow(3))).spid, 99);
    QCOMPARE(forest.nodeOfRow(4), -1);
}

void tst_BlockingForest::deepChainNeedsNoRecursion()
{
    QVector<BlockingRow> rows;
    constexpr int length = 100000;
    for (int i = 0; i < length; ++i)
        rows.append({i + 1, i, loggedIn});
    const BlockingForest forest = BlockingForest::build(rows);
    QCOMPARE(forest.tops().size(), 1);
    QCOMPARE(forest.node(forest.tops().first()).blockedTotal, length - 1);
    QCOMPARE(forest.node(forest.nodeOfRow(length - 1)).depth, length - 1);
}

void tst_BlockingForest::waitsMatchSpidAndLoginTime()
{
    WaitTable waits;
    waits.add(58, loggedIn, {1200, QStringLiteral("LCK_M_U"), QStringLiteral("KEY: 5:1"), {}});
    waits.add(58, loggedIn, {800, QStringLiteral("CXPACKET"), QString(), {}}); // a shorter thread
    waits.add(77, loggedIn.addSecs(-60), {90000, QStringLiteral("LCK_M_S"), QString(), {}});

    // 77 logged in after the waits were read: its spid was reused.
    const BlockingForest forest = BlockingForest::build(
        {{61, 0, loggedIn}, {58, 61, loggedIn}, {77, 58, loggedIn}}, &waits);
    const BlockingForest::Node &head = forest.node(forest.nodeOfRow(0));
    const BlockingForest::Node &middle = forest.node(forest.nodeOfRow(1));
    const BlockingForest::Node &last = forest.node(forest.nodeOfRow(2));
    QVERIFY(!head.wait);
    QCOMPARE(middle.wait->waitMs, 1200);
    QCOMPARE(middle.wait->type, QStringLiteral("LCK_M_U"));
    QVERIFY(!last.wait);
    QCOMPARE(head.longestWaitBelow, 1200);
    QCOMPARE(middle.longestWaitBelow, -1);
}

void tst_BlockingForest::headsTiedOnCountGoByLongestWait()
{
    WaitTable waits;
    waits.add(52, loggedIn, {500, {}, {}, {}});
    waits.add(62, loggedIn, {9000, {}, {}, {}});
    const BlockingForest forest = BlockingForest::build(parse(QStringLiteral("51:0 52:51 61:0 62:61")), &waits);
    QCOMPARE(render(forest), QStringLiteral("61[1](62) 51[1](52)"));
}

void tst_BlockingForest::readableWaits_data()
{
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QString>("text");
    QTest::newRow("ms") << qint64(850) << "850 毫秒";
    QTest::newRow("seconds") << qint64(12345) << "12.3 秒";
    QTest::newRow("just under a minute") << qint64(59999) << "59.9 秒";
    QTest::newRow("minutes") << qint64(250000) << "4 分 10 秒";
    QTest::newRow("hours") << qint64(7500000) << "2 小时 5 分";
}

void tst_BlockingForest::readableWaits()
{
    QFETCH(qint64, ms);
    QTEST(readableWait(ms), "text");
}

QTEST_APPLESS_MAIN(tst_BlockingForest)
#include "tst_blockingforest.moc"
