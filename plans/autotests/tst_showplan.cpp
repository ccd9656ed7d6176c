/*
 * Tests parseShowPlan, markOperators and PlanTreeModel on plan files from PLAN_XML_DIR and on
 * hand-built text. It checks which operators a locked table and index mark, and at what level; the
 * statements, rows, costs, warnings and parent links read from a file; and the reason given when
 * text is refused. A last test drives PlanTreeModel under QAbstractItemModelTester and checks that
 * setTargets fills the mark and on-path roles and announces them through dataChanged.
 */
#include "plantreemodel.h"
#include "showplan.h"

#include <QAbstractItemModelTester>
#include <QFile>
#include <QtTest>

namespace {

// A file that cannot be opened yields an empty string, so parsing then fails and QVERIFY2 prints
// the parser's error.
QString planFile(const QString &name)
{
    QFile f(QStringLiteral(PLAN_XML_DIR "/") + name);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll());
}

// Builds `depth` nested Nested Loops operators with NodeIds 0 to depth-1. Each level adds two
// elements (RelOp and NestedLoops), so nested(5000) nests 10000 elements below the six wrapper
// elements.
QString nested(int depth)
{
    QString xml = QStringLiteral("<ShowPlanXML><BatchSequence><Batch><Statements><StmtSimple><QueryPlan>");
    for (int i = 0; i < depth; ++i)
        xml += QStringLiteral("<RelOp NodeId=\"%1\" PhysicalOp=\"Nested Loops\"><NestedLoops>").arg(i);
    for (int i = 0; i < depth; ++i)
        xml += QStringLiteral("</NestedLoops></RelOp>");
    return xml + QStringLiteral("</QueryPlan></StmtSimple></Statements></Batch></BatchSequence></ShowPlanXML>");
}

} // namespace

class tst_ShowPlan : public QObject
{
    Q_OBJECT
private slots:
    void marksTheOperatorsOnTheLockedObject_data();
    void marksTheOperatorsOnTheLockedObject();
    void readsRowsCostsAndWarnings();
    void refusesHostileText_data();
    void refusesHostileText();
    void treeModelShowsMarksAndTheWayToThem();
};

// Each row names a plan file and a locked table and index, in database ERP and schema dbo, with
// the operators expected to be marked.
void tst_ShowPlan::marksTheOperatorsOnTheLockedObject_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("index");
    QTest::addColumn<QStringList>("marked"); // "NodeId:level", level 2 = index, 1 = table only

    // Node 0 is marked at index level for either index, while node 2 reaches that level only for
    // PK_订单 and drops to table level for IX_订单_状态.
    QTest::newRow("head-53-updates-orders-by-pk") << "53-update-orders.sqlplan" << "订单" << "PK_订单"
                                                  << QStringList{"0:2", "2:2"};
    QTest::newRow("head-53-through-the-status-index") << "53-update-orders.sqlplan" << "订单" << "IX_订单_状态"
                                                      << QStringList{"0:2", "2:1"};
    QTest::newRow("victim-54-checks-the-order-key") << "54-update-stock.sqlplan" << "订单" << "PK_订单"
                                                    << QStringList{"3:2"};
    // An empty index matches any operator index, so every operator on the table is marked at index
    // level.
    QTest::newRow("victim-55-scans-stock") << "55-report-scan.sqlplan" << "库存" << ""
                                           << QStringList{"3:2"};
    // WAREHOUSE matches a table name that differs only in case.
    QTest::newRow("names-compare-without-case") << "55-report-scan.sqlplan" << "WAREHOUSE" << ""
                                                << QStringList{"2:2"};
    QTest::newRow("another-table-marks-nothing") << "53-update-orders.sqlplan" << "库存" << "" << QStringList{};
}

void tst_ShowPlan::marksTheOperatorsOnTheLockedObject()
{
    QFETCH(QString, file);
    QFETCH(QString, table);
    QFETCH(QString, index);
    QFETCH(QStringList, marked);
    const PlanParse parsed = parseShowPlan(planFile(file));
    QVERIFY2(parsed.plan, qPrintable(parsed.error));
    const Plan &plan = *parsed.plan;
    // Only marked operators are listed, in operator order, as "NodeId:level", where the level is
    // the enum's int value.
    const QVector<PlanMark> marks = markOperators(plan, {QStringLiteral("ERP"), QStringLiteral("dbo"), table, index});
    QStringList got;
    for (int i = 0; i < plan.operators.size(); ++i)
        if (marks.at(i) != PlanMark::None)
            got << QStringLiteral("%1:%2").arg(plan.operators.at(i).nodeId).arg(int(marks.at(i)));
    QCOMPARE(got, marked);
}

// Reads one actual plan: its statement's hash and missing-index warning, the four-operator tree,
// actual rows, an operator warning and the cost split.
void tst_ShowPlan::readsRowsCostsAndWarnings()
{
    const PlanParse parsed = parseShowPlan(planFile(QStringLiteral("55-report-scan.sqlplan")));
    QVERIFY2(parsed.plan, qPrintable(parsed.error));
    const Plan &plan = *parsed.plan;
    QCOMPARE(plan.statements.size(), 1);
    QCOMPARE(plan.statements.first().queryPlanHash, QStringLiteral("0xB2A91F0C6E4D7380"));
    QVERIFY(plan.statements.first().warnings.first().contains(QStringLiteral("缺少索引：ERP.dbo.库存")));
    QCOMPARE(plan.operators.size(), 4);
    // children() takes operator positions: 0 has child 1, and 1 has children 2 and 3.
    QCOMPARE(plan.children(0), QVector<int>{1});
    QCOMPARE(plan.children(1), (QVector<int>{2, 3}));
    QCOMPARE(plan.operators.at(3).actualRows, std::optional<qint64>(18433));
    QCOMPARE(plan.operators.at(1).warnings.size(), 1);
    QVERIFY(plan.operators.at(1).warnings.first().contains(QStringLiteral("tempdb")));
    // Cost percents over all operators must add up to 100 within 0.5.
    double total = 0;
    for (const PlanOperator &op : plan.operators)
        total += op.costPercent;
    QVERIFY2(qAbs(total - 100.0) < 0.5, qPrintable(QString::number(total)));
    QVERIFY(plan.operators.at(3).costPercent > 70); // the scan is most of the cost

    // An estimated plan has no actual rows.
    const PlanParse estimated = parseShowPlan(planFile(QStringLiteral("53-update-orders.sqlplan")));
    // The same check on a plan file that has no actual rows.
    QVERIFY(estimated.plan);
    QVERIFY(!estimated.plan->operators.first().actualRows);
}

// Each row gives input that must be refused and a fragment the error must contain.
void tst_ShowPlan::refusesHostileText_data()
{
    QTest::addColumn<QString>("xml");
    QTest::addColumn<QString>("reason");
    QTest::newRow("dtd") << "<!DOCTYPE ShowPlanXML [<!ENTITY a \"x\">]><ShowPlanXML/>" << "文档类型定义";
    // An undeclared entity must fail as XML.
    QTest::newRow("entity") << "<ShowPlanXML>&undeclared;</ShowPlanXML>" << "XML";
    QTest::newRow("depth-10000") << nested(5000) << "嵌套";
    // 26,214,400 spaces, which is 50 MiB as UTF-16, matching the row name.
    QTest::newRow("50-mb") << QString(25 * 1024 * 1024, QLatin1Char(' ')) << "过大";
    QTest::newRow("not-well-formed") << "<ShowPlanXML><BatchSequence></ShowPlanXML>" << "格式";
    QTest::newRow("another-root") << "<deadlock/>" << "根元素";
    QTest::newRow("empty") << "" << "空";
}

void tst_ShowPlan::refusesHostileText()
{
    QFETCH(QString, xml);
    QFETCH(QString, reason);
    // The parse must give no plan, and its error must carry the row's reason.
    const PlanParse parsed = parseShowPlan(xml);
    QVERIFY(!parsed.plan);
    QVERIFY2(parsed.error.contains(reason), qPrintable(parsed.error));
}

// Walks the tree of the 54-update-stock plan: statement, top operator, loops, then the seek on 订单,
// which is operator 3.
void tst_ShowPlan::treeModelShowsMarksAndTheWayToThem()
{
    const PlanParse parsed = parseShowPlan(planFile(QStringLiteral("54-update-stock.sqlplan")));
    QVERIFY(parsed.plan);
    PlanTreeModel model;
    // The tester is attached before setPlan, so the model reset is checked as well.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.setPlan(*parsed.plan);
    QCOMPARE(model.rowCount(), 1);
    const QModelIndex statement = model.index(0, 0);
    QVERIFY(statement.data().toString().startsWith(QStringLiteral("UPDATE：update 库存")));
    const QModelIndex update = model.index(0, 0, statement);
    const QModelIndex loops = model.index(0, 0, update);
    const QModelIndex orderSeek = model.index(1, 0, loops);
    QCOMPARE(orderSeek.data().toString(), QStringLiteral("Clustered Index Seek"));
    QCOMPARE(orderSeek.siblingAtColumn(PlanTreeModel::Object).data().toString(), QStringLiteral("dbo.订单"));
    // Right after setPlan no targets are set, so every mark is None.
    QCOMPARE(orderSeek.data(PlanTreeModel::MarkRole).toInt(), int(PlanMark::None));

    // The spy is attached before setTargets, so the dataChanged it emits for each group of
    // siblings is caught.
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    // An empty database matches any database.
    model.setTargets({{QString(), QStringLiteral("dbo"), QStringLiteral("订单"), QStringLiteral("PK_订单")}});
    QVERIFY(!changed.isEmpty());
    QCOMPARE(orderSeek.data(PlanTreeModel::MarkRole).toInt(), int(PlanMark::Index));
    // The update and the loops operator lie above the marked seek, so both are on its path.
    QVERIFY(update.data(PlanTreeModel::OnPathRole).toBool());
    QVERIFY(loops.data(PlanTreeModel::OnPathRole).toBool());
    // The first child of loops, the seek on 订单明细, is neither marked nor above a mark.
    QVERIFY(!model.index(0, 0, loops).data(PlanTreeModel::OnPathRole).toBool()); // the seek on 订单明细
    // indexOfOperator(3) must give the same index as the walk down the tree.
    QCOMPARE(model.indexOfOperator(3), orderSeek);
    // The update's ActualRows column shows "0".
    QCOMPARE(update.siblingAtColumn(PlanTreeModel::ActualRows).data().toString(), QStringLiteral("0"));
}

QTEST_APPLESS_MAIN(tst_ShowPlan)
#include "tst_showplan.moc"
