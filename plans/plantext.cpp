/*
 * Renders a parsed Plan with its per-operator marks as the command line's text or as JSON.
 * planText prints each statement in turn, then scans all operators for those of that statement,
 * indenting them by depth. planJson writes statements and operators as two flat arrays, with each
 * parent given by its node id. Marks are looked up by operator position, and a position past the
 * end of the marks counts as None.
 */
#include "plantext.h"

#include "report.h"

#include <QJsonArray>

namespace {

// Counts of 100 or more, and whole counts, are rounded to integers; others keep one decimal: 2.5 →
// "2.5", 150.4 → "150", 3.0 → "3".
QString rows(double n)
{
    return n >= 100 || n == qRound64(n) ? QString::number(qRound64(n)) : QString::number(n, 'f', 1);
}

// Unmarked operators get JSON null.
QJsonValue markJson(PlanMark m)
{
    switch (m) {
    case PlanMark::Index: return QStringLiteral("index");
    case PlanMark::Table: return QStringLiteral("table");
    case PlanMark::None: break;
    }
    return QJsonValue::Null;
}

} // namespace

// Empty parts are skipped: {"", "dbo", "订单", ""} gives "dbo.订单", and with index PK_订单 it gives
// "dbo.订单 (PK_订单)".
QString targetText(const PlanTarget &t)
{
    QStringList parts;
    for (const QString &p : {t.database, t.schema, t.table})
        if (!p.isEmpty())
            parts << p;
    QString text = parts.join(QLatin1Char('.'));
    if (!t.index.isEmpty())
        text += QStringLiteral(" (%1)").arg(t.index);
    return text;
}

QString planText(const Plan &plan, const QVector<PlanMark> &marks)
{
    QString out;
    for (int s = 0; s < plan.statements.size(); ++s) {
        const PlanStatement &st = plan.statements.at(s);
        // The type and a full-width colon come first only when the statement has a type.
        out += QStringLiteral("%1%2\n").arg(st.type.isEmpty() ? QString() : oneLine(st.type) + QStringLiteral("："),
                                            oneLine(st.text));
        for (const QString &w : st.warnings)
            out += QStringLiteral("  警告：%1\n").arg(oneLine(w));
        for (int i = 0; i < plan.operators.size(); ++i) {
            const PlanOperator &op = plan.operators.at(i);
            // Every operator is tested once for each statement, and the operators of statement s
            // keep their order in the vector.
            if (op.statement != s)
                continue;
            const PlanMark m = marks.value(i, PlanMark::None);
            // value() makes a marks vector shorter than the operators read as None, so printing
            // never indexes past its end.
            QString line = m == PlanMark::Index ? QStringLiteral("★ ") : m == PlanMark::Table ? QStringLiteral("☆ ")
                                                                                            : QStringLiteral("  ");
            // Two spaces per nesting level, after the two-character mark column.
            line += QString(op.depth * 2, QLatin1Char(' '));
            // The physical operator alone when the logical one is empty or the same; otherwise
            // "physical（logical）".
            line += oneLine(op.logicalOp.isEmpty() || op.logicalOp == op.physicalOp
                                ? op.physicalOp
                                : QStringLiteral("%1（%2）").arg(op.physicalOp, op.logicalOp));
            QStringList objects;
            for (const PlanObject &o : op.objects) {
                // The object name is schema.table with any index in brackets, without the
                // database.
                const QString name = (o.schema.isEmpty() ? o.table : o.schema + QLatin1Char('.') + o.table)
                                     + (o.index.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(o.index));
                // Objects without a table are left out, and a repeated name is listed once.
                if (!o.table.isEmpty() && !objects.contains(name))
                    objects << name;
            }
            if (!objects.isEmpty())
                line += QStringLiteral("  ") + oneLine(objects.join(QStringLiteral("、")));
            line += QStringLiteral("  估计 %1 行").arg(rows(op.estimateRows));
            // Actual rows appear only when the plan has them.
            if (op.actualRows)
                line += QStringLiteral("  实际 %1 行").arg(*op.actualRows);
            // The cost percent is rounded to a whole number here, unlike the one decimal kept in
            // JSON.
            line += QStringLiteral("  开销 %1%").arg(qRound(op.costPercent));
            if (!op.warnings.isEmpty())
                line += QStringLiteral("  警告：") + oneLine(op.warnings.join(QStringLiteral("；")));
            out += line + QLatin1Char('\n');
        }
    }
    return out;
}

QJsonObject planJson(const Plan &plan, const QVector<PlanMark> &marks)
{
    QJsonArray statements;
    for (const PlanStatement &s : plan.statements)
        statements.append(QJsonObject{{QStringLiteral("text"), s.text},
                                      {QStringLiteral("type"), s.type},
                                      {QStringLiteral("query_hash"), s.queryHash},
                                      {QStringLiteral("query_plan_hash"), s.queryPlanHash},
                                      {QStringLiteral("subtree_cost"), s.subtreeCost},
                                      {QStringLiteral("warnings"), QJsonArray::fromStringList(s.warnings)}});
    QJsonArray operators;
    for (int i = 0; i < plan.operators.size(); ++i) {
        const PlanOperator &op = plan.operators.at(i);
        QJsonArray objects;
        for (const PlanObject &o : op.objects)
            objects.append(QJsonObject{{QStringLiteral("database"), o.database},
                                       {QStringLiteral("schema"), o.schema},
                                       {QStringLiteral("table"), o.table},
                                       {QStringLiteral("index"), o.index}});
        operators.append(QJsonObject{
            {QStringLiteral("statement"), op.statement},
            {QStringLiteral("node_id"), op.nodeId},
            {QStringLiteral("parent"), op.parent < 0 ? QJsonValue() : QJsonValue(plan.operators.at(op.parent).nodeId)},
            {QStringLiteral("physical_op"), op.physicalOp},
            {QStringLiteral("logical_op"), op.logicalOp},
            {QStringLiteral("objects"), objects},
            {QStringLiteral("estimate_rows"), op.estimateRows},
            {QStringLiteral("actual_rows"), op.actualRows ? QJsonValue(double(*op.actualRows)) : QJsonValue()},
            {QStringLiteral("cost_percent"), qRound(op.costPercent * 10) / 10.0},
            {QStringLiteral("warnings"), QJsonArray::fromStringList(op.warnings)},
            {QStringLiteral("mark"), markJson(marks.value(i, PlanMark::None))}});
    }
    return {{QStringLiteral("statements"), statements}, {QStringLiteral("operators"), operators}};
}
