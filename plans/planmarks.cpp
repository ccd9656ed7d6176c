/*
 * Rates each operator against a locked target by comparing its objects' database, schema, table
 * and index names, takes the strongest rating over several targets, and walks parent links up from
 * each marked operator to flag the way from its statement's top.
 */
#include "planmarks.h"

namespace {

// An empty name on either side matches, so a target without a schema or index, or an object
// without an index, still matches.
bool same(const QString &a, const QString &b)
{
    return a.isEmpty() || b.isEmpty() || a.compare(b, Qt::CaseInsensitive) == 0;
}

} // namespace

QVector<PlanMark> markOperators(const Plan &plan, const PlanTarget &locked)
{
    QVector<PlanMark> marks(plan.operators.size(), PlanMark::None);
    // A target without a table marks nothing; tables must match, ignoring case, and the empty
    // string matches no named table.
    if (locked.table.isEmpty())
        return marks;
    for (int i = 0; i < plan.operators.size(); ++i) {
        for (const PlanObject &o : plan.operators.at(i).objects) {
            if (o.table.compare(locked.table, Qt::CaseInsensitive) != 0 || !same(o.schema, locked.schema)
                || !same(o.database, locked.database))
                continue;
            const PlanMark m = same(o.index, locked.index) ? PlanMark::Index : PlanMark::Table;
            // PlanMark is ordered None < Table < Index, so an operator naming the table through
            // several objects keeps its best match.
            if (m > marks[i])
                marks[i] = m;
        }
    }
    return marks;
}

QVector<PlanMark> markOperators(const Plan &plan, const QVector<PlanTarget> &targets)
{
    // Starts at None everywhere, so an empty target list marks nothing.
    QVector<PlanMark> marks(plan.operators.size(), PlanMark::None);
    for (const PlanTarget &t : targets) {
        const QVector<PlanMark> one = markOperators(plan, t);
        for (int i = 0; i < marks.size(); ++i)
            marks[i] = qMax(marks.at(i), one.at(i));
    }
    return marks;
}

QVector<bool> pathsToMarks(const Plan &plan, const QVector<PlanMark> &marks)
{
    QVector<bool> onPath(plan.operators.size(), false);
    for (int i = 0; i < plan.operators.size() && i < marks.size(); ++i)
        for (int k = i; k >= 0 && marks.at(i) != PlanMark::None && !onPath.at(k); k = plan.operators.at(k).parent)
            onPath[k] = true;
    return onPath;
}
