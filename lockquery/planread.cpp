#include "planread.h"

#include "plansql.h"
#include "resultset.h"

#include <algorithm>

Outcome readPlans(Connection &cn, qint64 sessionId, QVector<PlanText> *plans)
{
    plans->clear();
    ResultSet set(&cn);
    set.setCommandText(Sql::Plans::readBatch(sessionId));
    if (Outcome error = set.open())
        return error;
    QVector<int> at;
    for (const QString &name : Sql::Plans::columns())
        at << set.fieldIndex(name);
    if (at.contains(-1))
        return Error{QString(), QStringLiteral("执行计划的读取结果缺少列"), 0};
    for (int row = 0; row < set.recordCount(); ++row) {
        const auto v = [&](int i) -> const QVariant & { return set.value(row, at[i]); };
        const QString source = v(0).toString().trimmed();
        PlanText p;
        p.source = source == QLatin1String("live")          ? PlanText::Live
                   : source == QLatin1String("last_actual") ? PlanText::LastActual
                   : source == QLatin1String("recent")      ? PlanText::Recent
                                                            : PlanText::Cached;
        p.statementStart = v(1).isNull() ? -1 : v(1).toInt();
        p.xml = v(2).toString();
        p.bytes = v(3).toLongLong();
        if (!v(4).isNull())
            p.error = Error{QString(), v(5).toString(), v(4).toInt()};
        else if (p.xml.isEmpty() && p.bytes > 0)
            p.error = Error{QString(), QStringLiteral("执行计划过大（%1 MB），未读取").arg(p.bytes / (1024 * 1024)), 0};
        plans->append(p);
    }
    const auto rank = [](PlanText::Source s) {
        switch (s) {
        case PlanText::Live: return 0;
        case PlanText::LastActual: return 1;
        case PlanText::Cached: return 2;
        case PlanText::Recent: return 3;
        }
        return 4;
    };
    std::stable_sort(plans->begin(), plans->end(),
                     [&](const PlanText &a, const PlanText &b) { return rank(a.source) < rank(b.source); });
    return std::nullopt;
}
