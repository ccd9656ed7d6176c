#pragma once

#include "planmarks.h"
#include "planread.h"
#include "showplan.h"

class Connection;
struct Snapshot;

// One plan the server gave for a session, parsed, or why it cannot be shown.
struct SessionPlan
{
    PlanText text;
    std::optional<Plan> plan;
    QString problem; // the server's error, the size, or the parser's refusal; empty with a plan
};

struct SessionPlans
{
    // The server's refusal of the whole read (no VIEW SERVER STATE, …); no plans then.
    Outcome refused;
    QVector<SessionPlan> plans; // best first (see readPlans)
    // The first plan that parsed; nullptr when none did.
    [[nodiscard]] const SessionPlan *best() const;
    // Why no plan can be shown, for the user; empty when one can.
    [[nodiscard]] QString unavailable() const;
};

[[nodiscard]] SessionPlans readSessionPlans(Connection &cn, qint64 sessionId, const PlanLimits &limits = {});

// What the plan of session `sessionId` should be read against: what it waits on itself,
// and what the sessions it holds up wait on, by name, as the snapshot's enrichment named
// them; duplicates once.
[[nodiscard]] QVector<PlanTarget> planTargets(const Snapshot &snapshot, qint64 sessionId);

// The source as the user reads it: "实时计划", "最近一次实际计划", "缓存的计划", "最近语句的计划".
[[nodiscard]] QString planSourceText(PlanText::Source source);
