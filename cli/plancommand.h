#pragma once

#include <QStringList>

// `morvane --plan ADDRESS SESSION [--sqlplan FILE] [--json]`: one session's execution plan
// (read on demand, guarded), its operators on what it and the sessions it holds up wait
// on marked; 0, 1 when the plan cannot be read or shown, 2 on a usage error.
[[nodiscard]] bool isPlanCommand(const QStringList &arguments);

class QueryRunner;
struct Snapshot;
// For --json --plans: `,"plans":[…]` with each head of `snapshot` (a session that holds
// others up) and its plan as --plan --json gives it, read on `runner`'s worker.
[[nodiscard]] QByteArray headPlansJson(QueryRunner &runner, const QString &address, const Snapshot &snapshot);
int runPlanCommand(const QStringList &arguments);
