#include "connection.h"

#include "columns.h"

#include <QFile>
#include <QRegularExpression>

namespace standin {

namespace {

struct PlanRow
{
    QString source;
    std::optional<int64_t> statementStart;
    QString plan;
    std::optional<int64_t> errorNumber;
    QString errorMessage;
};

// The plan text a scenario names; `nesting` the depth of its operators.
QString planText(const QString &name, int *nesting)
{
    *nesting = 0;
    static const QString head = QStringLiteral(
        "<ShowPlanXML xmlns=\"http://schemas.microsoft.com/sqlserver/2004/07/showplan\" Version=\"1.564\" "
        "Build=\"16.0.1000.6\"><BatchSequence><Batch><Statements><StmtSimple StatementText=\"%1\" StatementId=\"1\" "
        "StatementType=\"SELECT\" StatementSubTreeCost=\"1\"><QueryPlan>");
    static const QString tail = QStringLiteral("</QueryPlan></StmtSimple></Statements></Batch></BatchSequence></ShowPlanXML>");
    if (name.startsWith(QLatin1String("nested:"))) {
        const int n = name.mid(7).toInt();
        *nesting = n;
        QString xml = head.arg(QStringLiteral("select 1"));
        for (int i = 0; i < n; ++i)
            xml += QStringLiteral("<RelOp NodeId=\"%1\" PhysicalOp=\"Nested Loops\" LogicalOp=\"Inner Join\" "
                                  "EstimateRows=\"1\" EstimatedTotalSubtreeCost=\"1\"><NestedLoops>").arg(i);
        for (int i = 0; i < n; ++i)
            xml += QStringLiteral("</NestedLoops></RelOp>");
        return xml + tail;
    }
    if (name.startsWith(QLatin1String("size_mb:"))) {
        const qsizetype chars = qsizetype(name.mid(8).toInt()) * 1024 * 1024 / 2;
        return head.arg(QString(chars, QLatin1Char('x'))) + tail;
    }
    QFile f(QStringLiteral(":/standin/plans/%1.sqlplan").arg(name));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    *nesting = 3;
    return QString::fromUtf8(f.readAll());
}

// A cached plan is estimated: it carries no run-time counters.
QString estimated(QString plan)
{
    static const QRegularExpression counters(QStringLiteral(R"(\s*<RunTimeInformation>.*?</RunTimeInformation>)"),
                                             QRegularExpression::DotMatchesEverythingOption);
    return plan.remove(counters);
}

} // namespace

// sys.dm_exec_query_statistics_xml exists from SQL Server 2016 SP1 (13.0.4001) and gives a
// running request's plan only with lightweight profiling (default from 2019); its xml
// type refuses nesting past 128 levels (6335). sys.dm_exec_text_query_plan gives the
// cached plan as text, any depth; sys.dm_exec_query_plan_stats (2019) the last actual
// plan where LAST_QUERY_PLAN_STATS is on.
void Connection::plansRead(const ToolRead &read)
{
    const Scenario &scenario = m_catalogue.scenario();
    const ServerModel &model = scenario.server;
    if (stateRightRefused())
        return;
    std::vector<Session> live;
    const Session *session = nullptr;
    for (const Session *s : visibleProcesses(&live))
        if (s->spid == read.spid && s->ecid == 0)
            session = s;
    const SessionModel *facts = session ? model.session(session->spid) : nullptr;
    const bool running = session && session->status != QLatin1String("sleeping")
                         && session->status != QLatin1String("background");
    int nesting = 0;
    const QString plan = facts && !facts->plan.isEmpty() ? planText(facts->plan, &nesting) : QString();
    const int major = model.majorVersion;
    const int build = model.build;
    std::vector<PlanRow> rows;
    if (running) {
        const bool asked = !read.liveByBuild || model.isCloud() || major >= 16 || (major == 15 && build >= 4153)
                           || (major == 14 && build >= 3391);
        const bool exists = model.isCloud() || major > 13 || (major == 13 && build >= 4001);
        const bool profiling = model.lightweightProfiling.value_or(model.isCloud() || major >= 15);
        if (asked && !exists)
            rows.push_back({QStringLiteral("live"), {}, {}, 208,
                            QStringLiteral("Invalid object name 'sys.dm_exec_query_statistics_xml'.")});
        else if (asked && profiling && !plan.isEmpty() && nesting >= 128)
            rows.push_back({QStringLiteral("live"), {}, {}, 6335,
                            QStringLiteral("XML datatype instance has too many levels of nested nodes. Maximum allowed depth is 128 levels.")});
        else if (asked && profiling && !plan.isEmpty())
            rows.push_back({QStringLiteral("live"), {}, plan, {}, {}});
        if (!plan.isEmpty())
            rows.push_back({QStringLiteral("cached"), 0, estimated(plan), {}, {}});
    } else if (session && !plan.isEmpty()) {
        rows.push_back({QStringLiteral("recent"), 0, estimated(plan), {}, {}});
        if ((model.isCloud() || major >= 15) && model.lastQueryPlanStats)
            rows.push_back({QStringLiteral("last_actual"), {}, plan, {}, {}});
    }
    const std::vector<Column> columns = {
        {QStringLiteral("source"), Column::NVarChar, 16},
        {QStringLiteral("statement_start"), Column::Int, 0},
        {QStringLiteral("query_plan"), Column::NVarCharMax, 0},
        {QStringLiteral("plan_bytes"), Column::BigInt, 0},
        {QStringLiteral("error_number"), Column::Int, 0},
        {QStringLiteral("error_message"), Column::NVarChar, 4000},
    };
    TokenWriter w;
    writeColumnMetadata(w, columns, m_catalogue.collation().bytes);
    for (const PlanRow &r : rows) {
        const int64_t bytes = int64_t(r.plan.size()) * 2;
        const bool kept = !read.sizeCapped || bytes <= 33554432;
        w.row();
        writeNVarCharValue(w, &r.source, 16);
        writeIntValue(w, 4, r.statementStart);
        writeNVarCharMaxValue(w, r.plan.isEmpty() || !kept ? nullptr : &r.plan);
        writeIntValue(w, 8, r.plan.isEmpty() ? std::optional<int64_t>() : bytes);
        writeIntValue(w, 4, r.errorNumber);
        writeNVarCharValue(w, r.errorNumber ? &r.errorMessage : nullptr, 4000);
    }
    w.done(TokenDone, DoneCount, CommandSelect, int(rows.size()));
    finish(w);
}

} // namespace standin
