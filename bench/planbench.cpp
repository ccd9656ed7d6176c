#include "planbench.h"

#include "plantreemodel.h"
#include "showplan.h"
#include "standinserver.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QJsonArray>
#include <QJsonObject>
#include <QTreeView>

#include <cstdio>

namespace {

// A plan of nested loops over seeks and scans, the kind a reporting query has: each level
// joins one more table, every tenth the locked one.
QString largePlan(int *operators)
{
    QString xml = QStringLiteral(
        "<ShowPlanXML xmlns=\"http://schemas.microsoft.com/sqlserver/2004/07/showplan\" Version=\"1.564\" Build=\"16.0.1000.6\">"
        "<BatchSequence><Batch><Statements><StmtSimple StatementText=\"select …\" StatementId=\"1\" StatementType=\"SELECT\" "
        "StatementSubTreeCost=\"4500\" QueryHash=\"0x1\" QueryPlanHash=\"0x2\"><QueryPlan DegreeOfParallelism=\"1\">");
    int n = 0;
    QString tail;
    while (xml.size() < 5 * 1024 * 1024) {
        const double cost = 4500.0 - n * 0.5;
        xml += QStringLiteral("<RelOp NodeId=\"%1\" PhysicalOp=\"Nested Loops\" LogicalOp=\"Inner Join\" EstimateRows=\"%2\" "
                              "EstimatedTotalSubtreeCost=\"%3\"><OutputList/><RunTimeInformation><RunTimeCountersPerThread "
                              "Thread=\"0\" ActualRows=\"%2\" ActualExecutions=\"1\"/></RunTimeInformation><NestedLoops Optimized=\"0\">")
                   .arg(n).arg(1000 + n).arg(cost);
        const QString table = (n / 2) % 10 == 0 ? QStringLiteral("订单") : QStringLiteral("表%1").arg(n);
        xml += QStringLiteral("<RelOp NodeId=\"%1\" PhysicalOp=\"Clustered Index Seek\" LogicalOp=\"Clustered Index Seek\" "
                              "EstimateRows=\"1\" EstimatedTotalSubtreeCost=\"0.0032831\"><OutputList/><RunTimeInformation>"
                              "<RunTimeCountersPerThread Thread=\"0\" ActualRows=\"1\" ActualExecutions=\"1\"/></RunTimeInformation>"
                              "<IndexScan Ordered=\"1\"><DefinedValues/><Object Database=\"[ERP]\" Schema=\"[dbo]\" Table=\"[%2]\" "
                              "Index=\"[PK_%2]\" IndexKind=\"Clustered\"/></IndexScan></RelOp>")
                   .arg(n + 1).arg(table);
        tail += QStringLiteral("</NestedLoops></RelOp>");
        n += 2;
        if (n % 200 == 0) { // a level of nesting at most every 100 joins, as real plans stay shallow
            xml += tail;
            tail.clear();
        }
    }
    *operators = n;
    return xml + tail + QStringLiteral("</QueryPlan></StmtSimple></Statements></Batch></BatchSequence></ShowPlanXML>");
}

} // namespace

int runPlanTabChild(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    int operators = 0;
    const QString xml = largePlan(&operators);
    QTreeView view;
    view.resize(900, 500);
    view.show();
    PlanTreeModel model;
    QIdentityProxyModel colours;
    colours.setSourceModel(&model);
    view.setModel(&colours);
    view.setUniformRowHeights(true);
    QElapsedTimer clock;
    clock.start();
    const PlanParse parsed = parseShowPlan(xml);
    const double parseMs = double(clock.nsecsElapsed()) / 1e6;
    if (!parsed.plan)
        return 1;
    model.setPlan(*parsed.plan);
    model.setTargets({{QStringLiteral("ERP"), QStringLiteral("dbo"), QStringLiteral("订单"), QStringLiteral("PK_订单")}});
    for (int i = 0; i < parsed.plan->operators.size(); ++i)
        if (model.data(model.indexOfOperator(i), PlanTreeModel::OnPathRole).toBool())
            view.expand(colours.mapFromSource(model.indexOfOperator(i)));
    view.resizeColumnToContents(0);
    view.repaint();
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    std::printf("ms=%.2f parse_ms=%.2f operators=%d bytes=%lld\n", ms, parseMs, int(parsed.plan->operators.size()),
                (long long)xml.toUtf8().size());
    return 0;
}

void runPlanBenchmark(const BenchSetup &setup)
{
    std::vector<double> wall, parse;
    double operators = 0;
    double bytes = 0;
    for (int i = 0; i < setup.repeat; ++i) {
        const RunResult r = runProcess({setup.self, "--plan-tab"}, setup.toolEnv, {}, true, true);
        if (r.status != 0) {
            print(QStringLiteral("the plan tab failed"));
            return;
        }
        wall.push_back(field(r.out, "ms"));
        parse.push_back(field(r.out, "parse_ms"));
        operators = field(r.out, "operators");
        bytes = field(r.out, "bytes");
    }
    // The lock query's batches are the same whether plans are ever asked for: the plan is
    // read by its own batch on demand only.
    StandinServer standin;
    standin.setProgram(QString::fromStdString(setup.standin));
    const QJsonArray logins{QJsonObject{{"user", "sa"}, {"password", setup.password}, {"view_server_state", true}}};
    if (!standin.startWithChanges(QStringLiteral(MORVANE_DEMO_SCENARIO), {{"logins", logins}})) {
        print(QStringLiteral("the stand-in did not start"));
        return;
    }
    const auto batches = [&](const std::vector<std::string> &args) {
        const qsizetype before = standin.log().count("\"kind\":\"batch\"");
        std::vector<std::string> argv{setup.tool};
        argv.insert(argv.end(), args.begin(), args.end());
        runProcess(argv, setup.toolEnv, {}, true);
        return standin.log().count("\"kind\":\"batch\"") - before;
    };
    const std::string address = standin.address().toStdString();
    const qsizetype query = batches({"--tsv", address});
    const qsizetype withPlan = batches({"--plan", address, "54"});
    print(QString());
    print(QStringLiteral("Execution plans: a %1 MB plan of %2 operators; medians of %3")
              .arg(fmt(bytes / 1e6)).arg(int(operators)).arg(setup.repeat));
    print(QStringLiteral("| case | wall | target |"));
    print(QStringLiteral("|---|---:|---:|"));
    print(QStringLiteral("| parse | %1 | |").arg(::ms(median(parse))));
    print(QStringLiteral("| 执行计划 tab: parse, model, marks, the way opened, painted | %1 | 200 ms |").arg(::ms(median(wall))));
    print(QStringLiteral("| batches of `--tsv` (the lock query) | %1 | unchanged |").arg(query));
    print(QStringLiteral("| batches of `--plan` (the lock query, then one for the plan) | %1 | query + 1 |").arg(withPlan));
}
