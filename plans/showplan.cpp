/*
 * Parses ShowPlanXML into a flat Plan in one streaming pass with QXmlStreamReader, refusing DTDs,
 * entity references, oversized or too-deep input and malformed XML. A stack of element kinds
 * records whether each open element is a statement, an operator or a Warnings block. Parallel
 * stacks of statement and operator indexes give each new RelOp its statement, parent and depth,
 * and give each Object, thread counter or warning its owner. After the pass, computeCostShares
 * derives each operator's own share of its statement's cost.
 */
#include "showplan.h"

#include <QXmlStreamReader>

namespace {

// Strips one pair of square brackets and undoubles escaped closing brackets: "[a]]b]" becomes
// "a]b". A name lacking either bracket is returned unchanged.
QString unbracket(QStringView name)
{
    if (name.size() >= 2 && name.front() == u'[' && name.back() == u']')
        return name.mid(1, name.size() - 2).toString().replace(QStringLiteral("]]"), QStringLiteral("]"));
    return name.toString();
}

// A RelOp is taken as an operator only while one of these statement elements is open.
bool isStatement(QStringView name)
{
    return name == u"StmtSimple" || name == u"StmtCond" || name == u"StmtCursor" || name == u"StmtReceive"
        || name == u"StmtUseDb";
}

// The warnings the showplan schema lists under WarningsType, as the DBA reads them.
QString warningText(QStringView name, const QXmlStreamAttributes &a)
{
    // Any other element name returns empty, which the caller drops; a missing attribute formats as
    // empty text.
    if (name == u"SpillToTempDb")
        return QStringLiteral("溢出到 tempdb（级别 %1）").arg(a.value(QLatin1String("SpillLevel")).toString());
    if (name == u"SortSpillDetails" || name == u"HashSpillDetails" || name == u"ExchangeSpillDetails")
        return QStringLiteral("溢出到 tempdb（写入 %1 页）").arg(a.value(QLatin1String("WritesToTempDb")).toString());
    if (name == u"NoJoinPredicate")
        return QStringLiteral("没有联接谓词");
    if (name == u"ColumnsWithNoStatistics")
        return QStringLiteral("列没有统计信息");
    if (name == u"PlanAffectingConvert")
        return QStringLiteral("隐式转换影响计划（%1）：%2")
            .arg(a.value(QLatin1String("ConvertIssue")).toString(), a.value(QLatin1String("Expression")).toString());
    if (name == u"MemoryGrantWarning")
        return QStringLiteral("内存授予：%1").arg(a.value(QLatin1String("GrantWarningKind")).toString());
    if (name == u"WaitWarning")
        return QStringLiteral("等待 %1：%2 毫秒").arg(a.value(QLatin1String("WaitType")).toString(), a.value(QLatin1String("WaitTime")).toString());
    if (name == u"UnmatchedIndexes")
        return QStringLiteral("筛选索引未能使用");
    return {};
}

void computeCostShares(Plan &plan)
{
    // inputs holds, per operator, the summed subtree costs of its direct inputs.
    QVector<double> inputs(plan.operators.size(), 0.0);
    for (const PlanOperator &op : std::as_const(plan.operators))
        if (op.parent >= 0)
            inputs[op.parent] += op.subtreeCost;
    // totals sums each statement's top operators, and is used only when the statement's own
    // StatementSubTreeCost is not positive.
    QVector<double> totals(plan.statements.size(), 0.0);
    for (const PlanOperator &op : std::as_const(plan.operators))
        if (op.parent < 0)
            totals[op.statement] += op.subtreeCost;
    for (int i = 0; i < plan.operators.size(); ++i) {
        PlanOperator &op = plan.operators[i];
        const double total = plan.statements.at(op.statement).subtreeCost > 0
                                 ? plan.statements.at(op.statement).subtreeCost
                                 : totals.at(op.statement);
        // Own cost is the subtree cost less the inputs', floored at 0, and the share is capped at
        // 100. Subtree 5.0 with inputs 3.0 in a statement costing 8.0 gives own 2.0 and 25%. A
        // zero total gives 0 instead of dividing.
        const double own = qMax(0.0, op.subtreeCost - inputs.at(i));
        op.costPercent = total > 0 ? qMin(100.0, own / total * 100.0) : 0.0;
    }
}

} // namespace

QVector<int> Plan::children(int op) const
{
    QVector<int> out;
    // Starts after op because inputs always follow their parent; every call still scans to the end
    // of the plan.
    for (int i = op + 1; i < operators.size(); ++i)
        if (operators.at(i).parent == op)
            out.append(i);
    return out;
}

PlanParse parseShowPlan(const QString &xml, const PlanLimits &limits)
{
    // The length is in UTF-16 units, so the message counts two bytes per character: the default 16
    // Mi characters reports as 32 MB.
    if (xml.size() > limits.maxChars)
        return {std::nullopt, QStringLiteral("执行计划过大（%1 MB，上限 %2 MB）")
                                  .arg(xml.size() * 2 / (1024 * 1024))
                                  .arg(limits.maxChars * 2 / (1024 * 1024))};
    if (xml.trimmed().isEmpty())
        return {std::nullopt, QStringLiteral("执行计划是空的")};
    Plan plan;
    QXmlStreamReader r(xml);
    // Per open element: 'S' a statement, 'R' an operator, 'W' a Warnings, else ' '.
    QVector<char> opened;
    QVector<int> relOps;        // open RelOp elements' operator indexes
    QVector<int> statements;    // open statement elements' indexes
    QString missingImpact;
    bool sawRoot = false;
    // A reader error also ends this loop; hasError is checked after it, so anything built up to
    // the error is discarded.
    while (!r.atEnd()) {
        switch (r.readNext()) {
        case QXmlStreamReader::DTD:
            return {std::nullopt, QStringLiteral("执行计划含有文档类型定义，已拒绝")};
        case QXmlStreamReader::EntityReference:
            return {std::nullopt, QStringLiteral("执行计划含有实体引用，已拒绝")};
        case QXmlStreamReader::StartElement: {
            const QStringView name = r.name();
            // With nothing open this is the root, and it must be ShowPlanXML.
            if (opened.isEmpty()) {
                if (name != u"ShowPlanXML")
                    return {std::nullopt, QStringLiteral("不是执行计划：根元素是 %1").arg(name.toString())};
                sawRoot = true;
            }
            // Open elements of any name count. The check runs before this one is pushed, so at
            // most maxDepth elements are ever open.
            if (opened.size() >= limits.maxDepth)
                return {std::nullopt, QStringLiteral("执行计划嵌套超过 %1 层，已拒绝").arg(limits.maxDepth)};
            const QXmlStreamAttributes &a = r.attributes();
            // The enclosing element's kind, used to recognise warnings that sit directly inside a
            // Warnings element.
            const char parent = opened.isEmpty() ? ' ' : opened.last();
            char kind = name == u"Warnings" ? 'W' : ' ';
            if (isStatement(name)) {
                kind = 'S';
                PlanStatement s;
                s.text = a.value(QLatin1String("StatementText")).toString();
                s.type = a.value(QLatin1String("StatementType")).toString();
                s.queryHash = a.value(QLatin1String("QueryHash")).toString();
                s.queryPlanHash = a.value(QLatin1String("QueryPlanHash")).toString();
                s.subtreeCost = a.value(QLatin1String("StatementSubTreeCost")).toDouble();
                statements.append(int(plan.statements.size()));
                plan.statements.append(s);
            } else if (name == u"RelOp" && !statements.isEmpty()) {
                if (plan.operators.size() >= limits.maxOperators)
                    return {std::nullopt, QStringLiteral("执行计划的运算符超过 %1 个，已拒绝").arg(limits.maxOperators)};
                PlanOperator op;
                op.statement = statements.last();
                // The innermost open RelOp becomes the parent only if it belongs to the same
                // statement. A statement nested inside an operator's element therefore starts its
                // own top operators at depth 0.
                if (!relOps.isEmpty() && plan.operators.at(relOps.last()).statement == op.statement) {
                    op.parent = relOps.last();
                    op.depth = plan.operators.at(op.parent).depth + 1;
                }
                op.nodeId = a.value(QLatin1String("NodeId")).toInt();
                op.physicalOp = a.value(QLatin1String("PhysicalOp")).toString();
                op.logicalOp = a.value(QLatin1String("LogicalOp")).toString();
                op.estimateRows = a.value(QLatin1String("EstimateRows")).toDouble();
                op.subtreeCost = a.value(QLatin1String("EstimatedTotalSubtreeCost")).toDouble();
                kind = 'R';
                relOps.append(int(plan.operators.size()));
                plan.operators.append(op);
            } else if (name == u"Object" && !relOps.isEmpty()) {
                plan.operators[relOps.last()].objects.append({unbracket(a.value(QLatin1String("Database"))),
                                                              unbracket(a.value(QLatin1String("Schema"))),
                                                              unbracket(a.value(QLatin1String("Table"))),
                                                              unbracket(a.value(QLatin1String("Index")))});
            } else if (name == u"RunTimeCountersPerThread" && !relOps.isEmpty()) {
                PlanOperator &op = plan.operators[relOps.last()];
                // Per-thread counters add up: threads reporting 40 and 60 rows give 100.
                // actualRows stays empty when no counter appears.
                op.actualRows = op.actualRows.value_or(0) + a.value(QLatin1String("ActualRows")).toLongLong();
            } else if (name == u"MissingIndexGroup") {
                // The latest group's impact applies to every MissingIndex read after it.
                missingImpact = a.value(QLatin1String("Impact")).toString();
            } else if (name == u"MissingIndex" && !statements.isEmpty()) {
                plan.statements[statements.last()].warnings.append(
                    QStringLiteral("缺少索引：%1.%2.%3（预计改善 %4%）")
                        .arg(unbracket(a.value(QLatin1String("Database"))), unbracket(a.value(QLatin1String("Schema"))),
                             unbracket(a.value(QLatin1String("Table"))), missingImpact));
            } else if (parent == 'W' && opened.size() >= 2) {
                const QString text = warningText(name, a);
                if (text.isEmpty()) {
                } else if (opened.at(opened.size() - 2) == 'R' && !relOps.isEmpty()) {
                    plan.operators[relOps.last()].warnings.append(text);
                } else if (!statements.isEmpty()) {
                    plan.statements[statements.last()].warnings.append(text);
                }
            }
            opened.append(kind);
            break;
        }
        case QXmlStreamReader::EndElement:
            // An end tag with nothing open is ignored, so the stacks cannot underflow.
            if (opened.isEmpty())
                break;
            // Popping the index stacks together with the kind stack keeps relOps and statements
            // matching the open elements.
            if (opened.last() == 'R')
                relOps.removeLast();
            else if (opened.last() == 'S')
                statements.removeLast();
            opened.removeLast();
            break;
        default:
            break;
        }
    }
    if (r.hasError())
        return {std::nullopt, QStringLiteral("执行计划不是格式正确的 XML（第 %1 行）：%2")
                                  .arg(r.lineNumber())
                                  .arg(r.errorString())};
    // Text with no start element at all, only a declaration or a comment for example, counts as
    // empty.
    if (!sawRoot)
        return {std::nullopt, QStringLiteral("执行计划是空的")};
    computeCostShares(plan);
    return {std::move(plan), {}};
}
