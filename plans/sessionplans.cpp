/*
 * Turns the plan texts the server returns for a session into SessionPlans, and finds what those
 * plans should be read against. readSessionPlans parses each text unless the server reported an
 * error for it, keeping the server's order. best and unavailable then pick the first parsed plan,
 * or explain why none can be shown. planTargets collects the named objects that a session's nodes
 * and their direct children resolve to in a snapshot.
 */
#include "sessionplans.h"

#include "snapshot.h"

const SessionPlan *SessionPlans::best() const
{
    for (const SessionPlan &p : plans)
        if (p.plan)
            return &p;
    return nullptr;
}

QString SessionPlans::unavailable() const
{
    if (refused)
        return QStringLiteral("无法读取执行计划：%1").arg(refused->message);
    if (best())
        return {};
    // Each problem is prefixed with its source's name, and the reasons are joined with a
    // full-width semicolon; when no plan carries a problem, the generic message stands.
    QStringList reasons;
    for (const SessionPlan &p : plans)
        if (!p.problem.isEmpty())
            reasons << planSourceText(p.text.source) + QStringLiteral("：") + p.problem;
    if (reasons.isEmpty())
        return QStringLiteral("服务器没有这个会话的执行计划（请求已结束、计划未缓存，或未启用轻量级查询分析）");
    return reasons.join(QStringLiteral("；"));
}

QString planSourceText(PlanText::Source source)
{
    switch (source) {
    case PlanText::Live: return QStringLiteral("实时计划");
    case PlanText::LastActual: return QStringLiteral("最近一次实际计划");
    case PlanText::Cached: return QStringLiteral("缓存的计划");
    case PlanText::Recent: return QStringLiteral("最近语句的计划");
    }
    return {};
}

SessionPlans readSessionPlans(Connection &cn, qint64 sessionId, const PlanLimits &limits)
{
    SessionPlans out;
    QVector<PlanText> texts;
    out.refused = readPlans(cn, sessionId, &texts);
    for (PlanText &t : texts) {
        SessionPlan p;
        // A non-zero number or a non-empty message counts as a server error, and such a text is
        // never parsed. The number is appended only when non-zero: message "X" with number 0 gives
        // just "X".
        if (t.error.number != 0 || !t.error.message.isEmpty()) {
            p.problem = t.error.number ? QStringLiteral("%1（错误 %2）").arg(t.error.message).arg(t.error.number)
                                       : t.error.message;
        } else {
            PlanParse parsed = parseShowPlan(t.xml, limits);
            p.plan = std::move(parsed.plan);
            p.problem = parsed.error;
        }
        // The text is moved only after parsing, because parseShowPlan reads t.xml.
        p.text = std::move(t);
        out.plans.append(std::move(p));
    }
    return out;
}

QVector<PlanTarget> planTargets(const Snapshot &snapshot, qint64 sessionId)
{
    QVector<PlanTarget> out;
    // An object counts only when the snapshot resolved it to a name. One equal on all four fields
    // to an earlier target is skipped, so the list keeps first-seen order.
    const auto add = [&](int node) {
        const LockedObject *o = snapshot.objectOf(node);
        if (!o || !o->resolved() || o->name.isEmpty())
            return;
        const PlanTarget t{o->database, o->schema, o->name, o->index};
        for (const PlanTarget &have : std::as_const(out))
            if (have.database == t.database && have.schema == t.schema && have.table == t.table && have.index == t.index)
                return;
        out.append(t);
    };
    const QVector<BlockingForest::Node> &nodes = snapshot.forest.nodes();
    // Every session node with this spid is visited, and of its children only the direct ones, not
    // deeper descendants.
    for (int i = 0; i < nodes.size(); ++i) {
        if (nodes.at(i).kind != BlockingForest::Kind::Session || nodes.at(i).spid != sessionId)
            continue;
        add(i);
        for (int child : nodes.at(i).children)
            add(child);
    }
    return out;
}
