#include "deadlock.h"
#include "deadlockgraph.h"

#include <QFile>
#include <QRegularExpression>
#include <QTimeZone>
#include <QTest>

namespace {

QString fixture(const QString &name)
{
    QFile f(QStringLiteral(DEADLOCK_XML_DIR "/%1.xml").arg(name));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

QString asEvent(const QString &deadlock)
{
    return QStringLiteral("<event name=\"xml_deadlock_report\" package=\"sqlserver\" timestamp=\"2026-12-13T00:20:15.412Z\">"
                          "<data name=\"xml_report\"><type name=\"xml\" package=\"package0\"></type><value>%1</value>"
                          "</data></event>")
        .arg(deadlock);
}

} // namespace

class TestDeadlockParser : public QObject
{
    Q_OBJECT
private slots:
    void scenarioDeadlocks_data();
    void scenarioDeadlocks();
    void everyResourceKind();
    void hostileXml_data();
    void hostileXml();
    void forbiddenCharactersShownBySign_data();
    void forbiddenCharactersShownBySign();
    void signatureGroupsRepeats();
    void lockWait();
    void ringBuffer();
    void graph_data();
    void graph();
};

void TestDeadlockParser::scenarioDeadlocks_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("processes");
    QTest::addColumn<QStringList>("victims");     // spid.ecid
    QTest::addColumn<QStringList>("kinds");
    QTest::addColumn<QString>("statementPart");   // of the first process, escapes decoded
    QTest::addColumn<QString>("firstWaiterMode");

    QTest::newRow("two processes on keys") << "two-process-key" << 2 << QStringList{"54.0"}
                                           << QStringList{"keylock", "keylock"} << "数量 >= @n" << "U";
    QTest::newRow("three-process cycle") << "three-process-cycle" << 3 << QStringList{"57.0"}
                                         << QStringList{"ridlock", "pagelock", "objectlock"} << "sum(金额)" << "S";
    QTest::newRow("conversion") << "conversion" << 2 << QStringList{"66.0"} << QStringList{"keylock"}
                                << "N'已确认'" << "X";
    QTest::newRow("parallel, two victims") << "parallel-exchange" << 3 << QStringList{"58.1", "58.2"}
                                           << QStringList{"exchangeEvent", "exchangeEvent", "keylock"}
                                           << "option (maxdop 4)" << "";
}

void TestDeadlockParser::scenarioDeadlocks()
{
    QFETCH(QString, name);
    QFETCH(int, processes);
    QFETCH(QStringList, victims);
    QFETCH(QStringList, kinds);
    QFETCH(QString, statementPart);
    QFETCH(QString, firstWaiterMode);
    const QString xml = fixture(name);
    QVERIFY(!xml.isEmpty());
    const Parsed<Deadlock> parsed = parseDeadlock(asEvent(xml));
    QVERIFY2(parsed.value, qPrintable(parsed.reason));
    const Deadlock &d = *parsed.value;
    QCOMPARE(d.time, QDateTime(QDate(2026, 12, 13), QTime(0, 20, 15, 412), Qt::UTC));
    QCOMPARE(d.processes.size(), processes);
    QStringList shownVictims;
    for (const DeadlockProcess *p : d.victims())
        shownVictims << QStringLiteral("%1.%2").arg(p->spid).arg(p->ecid);
    QCOMPARE(shownVictims, victims);
    QStringList shownKinds;
    for (const DeadlockResource &r : d.resources) {
        shownKinds << r.kind;
        QVERIFY(!r.owners.isEmpty() && !r.waiters.isEmpty());
        for (const DeadlockLock &l : r.owners + r.waiters)
            QVERIFY2(d.process(l.processId), qPrintable(l.processId));
    }
    QCOMPARE(shownKinds, kinds);
    QVERIFY2(d.processes[0].statement().contains(statementPart), qPrintable(d.processes[0].statement()));
    QCOMPARE(d.resources[0].waiters[0].mode, firstWaiterMode);
    // The server's own XML, kept whole for export.
    QCOMPARE(d.xml, xml.trimmed());
}

void TestDeadlockParser::everyResourceKind()
{
    const QString xml = QStringLiteral(
        "<deadlock><victim-list><victimProcess id=\"p1\"/></victim-list><process-list>"
        "<process id=\"p1\" spid=\"70\" ecid=\"0\" loginname=\"app\" hostname=\"h\" clientapp=\"c\" "
        "isolationlevel=\"read committed (2)\" logused=\"12\" transactionname=\"t\" waitresource=\"APPLICATION: 5:0:[x]:(1)\" "
        "lockMode=\"X\" waittime=\"10\"><executionStack/><inputbuf>exec p</inputbuf></process>"
        "<process id=\"p2\" spid=\"71\" ecid=\"0\"><inputbuf>alter table t add c int</inputbuf></process></process-list>"
        "<resource-list>"
        "<applicationlock hash_value=\"[x]:(1)\" databasePrincipalId=\"0\" dbid=\"5\" id=\"a1\" mode=\"X\">"
        "<owner-list><owner id=\"p2\" mode=\"X\"/></owner-list><waiter-list><waiter id=\"p1\" mode=\"X\" requestType=\"wait\"/></waiter-list></applicationlock>"
        "<metadatalock subresource=\"SCHEMA\" classid=\"schema_id = 1\" dbid=\"5\" id=\"m1\" mode=\"Sch-S\">"
        "<owner-list><owner id=\"p1\" mode=\"Sch-S\"/></owner-list><waiter-list><waiter id=\"p2\" mode=\"Sch-M\" requestType=\"wait\"/></waiter-list></metadatalock>"
        "<threadpool id=\"scheduler1\"><owner-list><owner id=\"p1\"/></owner-list><waiter-list><waiter id=\"p2\"/></waiter-list></threadpool>"
        "<rowgrouplock hobtid=\"72057594045136896\" dbid=\"5\" objectname=\"ERP.dbo.订单\" id=\"r1\" mode=\"S\" associatedObjectId=\"72057594045136896\">"
        "<owner-list><owner id=\"p1\" mode=\"S\"/></owner-list><waiter-list><waiter id=\"p2\" mode=\"X\" requestType=\"wait\"/></waiter-list></rowgrouplock>"
        "<databaselock subresource=\"FULL\" dbid=\"5\" dbname=\"ERP\" id=\"d1\" mode=\"S\">"
        "<owner-list><owner id=\"p1\" mode=\"S\"/></owner-list><waiter-list><waiter id=\"p2\" mode=\"X\" requestType=\"wait\"/></waiter-list></databaselock>"
        "</resource-list></deadlock>");
    const Parsed<Deadlock> parsed = parseDeadlock(xml);
    QVERIFY2(parsed.value, qPrintable(parsed.reason));
    const Deadlock &d = *parsed.value;
    QCOMPARE(d.resources.size(), 5);
    QCOMPARE(d.resources[0].attributes.value("hash_value"), QStringLiteral("[x]:(1)"));
    QCOMPARE(d.resources[1].waiters[0].mode, QStringLiteral("Sch-M"));
    QCOMPARE(d.resources[3].hobtId, 72057594045136896LL);
    QCOMPARE(d.resources[3].objectName, QStringLiteral("ERP.dbo.订单"));
    QCOMPARE(d.processes[0].login, QStringLiteral("app"));
    QCOMPARE(d.processes[0].logUsed, 12);
    QCOMPARE(d.processes[1].statement(), QStringLiteral("alter table t add c int"));
    QVERIFY(d.resources[2].shownName().contains("scheduler1"));
}

void TestDeadlockParser::hostileXml_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<QString>("reasonPart");
    const QString two = fixture(QStringLiteral("two-process-key"));
    QString deep = QStringLiteral("<deadlock>");
    for (int i = 0; i < 200; ++i)
        deep += QStringLiteral("<a>");
    QTest::newRow("deep nesting") << deep << "嵌套";
    // Deep nesting inside an element whose text is read (the statement's).
    const QString nested = QString(two).replace(QRegularExpression("<inputbuf>"),
                                                "<inputbuf>" + QString("<a>").repeated(100000)
                                                    + QString("</a>").repeated(100000));
    QTest::newRow("100,000 nested in inputbuf") << asEvent(nested) << "嵌套";
    QTest::newRow("too many elements") << asEvent(QString(two).replace(QRegularExpression("<inputbuf>"),
                                                                       "<inputbuf>" + QString("<a/>").repeated(250000)))
                                       << "元素超过";
    QTest::newRow("huge attribute") << "<deadlock><process-list><process id=\"" + QString(200000, 'x') + "\"/></process-list></deadlock>"
                                    << "过长";
    QTest::newRow("entity expansion") << "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
                                         "<deadlock>&b;</deadlock>"
                                      << "DTD";
    QTest::newRow("external entity") << "<!DOCTYPE d SYSTEM \"file:///etc/passwd\"><deadlock/>" << "DTD";
    QTest::newRow("undeclared entity") << "<deadlock>&x;</deadlock>" << "XML";
    QTest::newRow("truncated") << asEvent(two).left(asEvent(two).size() / 2) << "截断";
    QTest::newRow("no deadlock") << "<event name=\"xml_deadlock_report\"/>" << "没有死锁图";
    QTest::newRow("not XML") << "deadlock" << "XML";
}

void TestDeadlockParser::hostileXml()
{
    QFETCH(QString, xml);
    QFETCH(QString, reasonPart);
    const Parsed<Deadlock> parsed = parseDeadlock(xml);
    QVERIFY(!parsed.value);
    QVERIFY2(parsed.reason.contains(reasonPart), qPrintable(parsed.reason));
}

void TestDeadlockParser::forbiddenCharactersShownBySign_data()
{
    QTest::addColumn<QString>("inStatement");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<int>("mended");
    const QString esc(QChar(0x1b)), bel(QChar(0x07));
    QTest::newRow("form feed reference") << "a&#x0C;b" << QStringLiteral("a\u240Cb") << 1;
    QTest::newRow("NUL reference, decimal") << "a&#0;b" << QStringLiteral("a\u2400b") << 1;
    QTest::newRow("raw ESC and BEL") << "a" + esc + "]0;t" + bel + "b" << QStringLiteral("a\u241B]0;t\u2407b") << 2;
    QTest::newRow("beyond U+10FFFF") << "a&#x110000;b" << QStringLiteral("a\uFFFDb") << 1;
    QTest::newRow("lone surrogate") << QString("a") + QChar(0xD800) + "b" << QStringLiteral("a\uFFFDb") << 1;
    QTest::newRow("allowed references stay") << "a&#x9;&#65;&#x4E2D;b" << QStringLiteral("a\tA\u4E2Db") << 0;
}

void TestDeadlockParser::forbiddenCharactersShownBySign()
{
    QFETCH(QString, inStatement);
    QFETCH(QString, shown);
    QFETCH(int, mended);
    const QString two = fixture(QStringLiteral("two-process-key"));
    QString xml = two;
    xml.replace(QRegularExpression("<inputbuf>[^<]*</inputbuf>"), "<inputbuf>" + inStatement + "</inputbuf>");
    const Parsed<Deadlock> d = parseDeadlock(asEvent(xml));
    QVERIFY2(d.value, qPrintable(d.reason));
    QCOMPARE(d.mended, 2 * mended); // both processes' input buffers
    QVERIFY(!d.value->xml.contains(QChar(0x1b)));
    bool found = false;
    for (const DeadlockProcess &p : d.value->processes)
        found = found || p.inputBuffer == shown;
    QVERIFY(found);

    const QString wait = QStringLiteral("<event name=\"wait_info\" timestamp=\"2026-12-13T00:18:44.120Z\">"
                                        "<action name=\"sql_text\"><value>%1</value></action></event>").arg(inStatement);
    const Parsed<LockWait> w = parseLockWait(wait);
    QVERIFY2(w.value, qPrintable(w.reason));
    QCOMPARE(w.value->statement, shown);

    QStringList events;
    QString reason;
    QVERIFY(forEachRingBufferEvent("<RingBufferTarget>" + asEvent(xml) + wait + "</RingBufferTarget>",
                                   [&](const QString &name, const QString &) { events << name; }, &reason));
    QCOMPARE(events, (QStringList{"xml_deadlock_report", "wait_info"}));
}

void TestDeadlockParser::signatureGroupsRepeats()
{
    const QString two = fixture(QStringLiteral("two-process-key"));
    // The same deadlock from other sessions, hosts and values.
    QString again = two;
    again.replace("spid=\"54\"", "spid=\"91\"").replace("ERP-APP02", "ERP-APP09").replace("SKU-0042", "SKU-7781");
    again.replace("process1f2a3b4c8", "process77aa01").replace("waittime=\"4120\"", "waittime=\"15\"");
    QString otherIndex = two;
    otherIndex.replace("indexname=\"PK_订单\"", "indexname=\"IX_订单_状态\"");
    QString otherMode = two;
    otherMode.replace("<waiter id=\"process1f2a3b4c8\" mode=\"U\"", "<waiter id=\"process1f2a3b4c8\" mode=\"X\"");
    const auto signature = [](const QString &xml) { return deadlockSignature(*parseDeadlock(xml).value); };
    QCOMPARE(signature(again), signature(two));
    QVERIFY(signature(otherIndex) != signature(two));
    QVERIFY(signature(otherMode) != signature(two));
    QVERIFY(signature(fixture("conversion")) != signature(two));
    QCOMPARE(statementShape("update t set a = N'x''y' where id = 42 and b = 0x1F"),
             QStringLiteral("update t set a = ? where id = ? and b = ?"));
}

void TestDeadlockParser::lockWait()
{
    const QString xml = QStringLiteral(
        "<event name=\"wait_info\" package=\"sqlos\" timestamp=\"2026-12-13T00:18:44.120Z\">"
        "<data name=\"wait_type\"><type name=\"wait_types\" package=\"sqlos\"></type><value>4</value><text>LCK_M_U</text></data>"
        "<data name=\"duration\"><type name=\"uint64\" package=\"package0\"></type><value>41230</value></data>"
        "<data name=\"wait_resource\"><type name=\"ptr\" package=\"package0\"></type><value>0x01</value></data>"
        "<action name=\"session_id\" package=\"sqlserver\"><type name=\"uint16\" package=\"package0\"></type><value>54</value></action>"
        "<action name=\"sql_text\" package=\"sqlserver\"><type name=\"unicode_string\" package=\"package0\"></type>"
        "<value>update 库存 set 数量 = 数量 - 1 where a &lt; 3</value></action></event>");
    const Parsed<LockWait> w = parseLockWait(xml);
    QVERIFY2(w.value, qPrintable(w.reason));
    QCOMPARE(w.value->waitType, QStringLiteral("LCK_M_U"));
    QCOMPARE(w.value->durationMs, 41230);
    QCOMPARE(w.value->sessionId, 54);
    QCOMPARE(w.value->statement, QStringLiteral("update 库存 set 数量 = 数量 - 1 where a < 3"));
    QCOMPARE(w.value->time, QDateTime(QDate(2026, 12, 13), QTime(0, 18, 44, 120), Qt::UTC));
    QVERIFY(!parseLockWait(xml.left(xml.size() - 20)).value);
}

void TestDeadlockParser::ringBuffer()
{
    const QString ring = "<RingBufferTarget truncated=\"0\">" + asEvent(fixture("conversion"))
                         + "<event name=\"sp_server_diagnostics_component_result\" timestamp=\"x\"><data name=\"a\"/></event>"
                         + "</RingBufferTarget>";
    QStringList names;
    QString first, reason;
    QVERIFY(forEachRingBufferEvent(
        ring,
        [&](const QString &name, const QString &event) {
            names << name;
            if (first.isEmpty())
                first = event;
        },
        &reason));
    QCOMPARE(names, (QStringList{"xml_deadlock_report", "sp_server_diagnostics_component_result"}));
    QVERIFY(parseDeadlock(first).value);
    QVERIFY(!forEachRingBufferEvent(ring.left(ring.size() - 40), [](const QString &, const QString &) {}, &reason));
    QVERIFY(!reason.isEmpty());
}

void TestDeadlockParser::graph_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("processes");
    QTest::addColumn<int>("resources");
    QTest::addColumn<QStringList>("edges"); // "from -> to: label", nodes by title
    QTest::newRow("two processes") << "two-process-key" << 2 << 2
                                   << QStringList{"键#2 -> 会话 53: 持有 X", "会话 54 -> 键#2: 等待 U",
                                                  "键#3 -> 会话 54: 持有 U", "会话 53 -> 键#3: 等待 X"};
    QTest::newRow("conversion") << "conversion" << 2 << 1
                                << QStringList{"键#2 -> 会话 67: 持有 S", "键#2 -> 会话 67: 持有 X（转换）",
                                               "键#2 -> 会话 66: 持有 S", "会话 66 -> 键#2: 等待 X（转换）"};
    // A parallel query's threads keep their numbers, its coordinator (ecid 0) too.
    QTest::newRow("parallel") << "parallel-exchange" << 3 << 3
                              << QStringList{"并行交换#3 -> 会话 58.0: 持有 生产者", "会话 58.1 -> 并行交换#3: 等待 消费者",
                                             "并行交换#4 -> 会话 58.1: 持有 消费者", "会话 58.2 -> 并行交换#4: 等待 生产者",
                                             "键#5 -> 会话 58.2: 持有 S", "会话 58.0 -> 键#5: 等待 S"};
}

void TestDeadlockParser::graph()
{
    QFETCH(QString, name);
    QFETCH(int, processes);
    QFETCH(int, resources);
    QFETCH(QStringList, edges);
    const DeadlockGraph g = deadlockGraph(*parseDeadlock(fixture(name)).value);
    QCOMPARE(g.nodes.size(), processes + resources);
    const auto title = [&](int i) {
        return g.nodes[i].kind == GraphNode::Process ? g.nodes[i].title : g.nodes[i].title + QStringLiteral("#%1").arg(i);
    };
    QStringList shown;
    for (const GraphEdge &e : g.edges)
        shown << QStringLiteral("%1 -> %2: %3").arg(title(e.from), title(e.to), e.label);
    QCOMPARE(shown, edges);
    QVERIFY(g.nodes[0].victim);
    QVERIFY(!g.nodes[0].statement.isEmpty());
    // No two nodes on one spot.
    for (int i = 0; i < g.nodes.size(); ++i)
        for (int j = i + 1; j < g.nodes.size(); ++j)
            QVERIFY(g.nodes[i].position != g.nodes[j].position);
}

QTEST_GUILESS_MAIN(TestDeadlockParser)
#include "tst_deadlockparser.moc"
