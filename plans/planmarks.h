#pragma once

#include "showplan.h"

// What the victims wait on, as the chain view names it; empty parts match anything.
struct PlanTarget
{
    QString database;
    QString schema;
    QString table;
    QString index;
};

enum class PlanMark { None, Table, Index };

// How closely each operator touches `locked`: Index when it names the table and the index
// the lock is on (or the lock names no index), Table when it names the table through
// another index. Names compare without regard to case, as the server's default collations do.
[[nodiscard]] QVector<PlanMark> markOperators(const Plan &plan, const PlanTarget &locked);
// The strongest mark of each operator over several targets.
[[nodiscard]] QVector<PlanMark> markOperators(const Plan &plan, const QVector<PlanTarget> &targets);
// The operators on the way from a statement's top operator to a marked one, marked ones included.
[[nodiscard]] QVector<bool> pathsToMarks(const Plan &plan, const QVector<PlanMark> &marks);
