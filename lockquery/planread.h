#pragma once

#include "error.h"

#include <QString>
#include <QVector>

class Connection;

// One plan text as the server returned it, or why that source had none.
struct PlanText
{
    enum Source { Live, Cached, Recent, LastActual };
    Source source = Cached;
    int statementStart = -1; // byte offset in the batch; -1 when the source gives none
    QString xml;             // empty when the source failed or the plan was too large
    qint64 bytes = 0;        // the plan's size on the server
    // Why there is no xml: the server's error (6335, …), or the size; number 0 and an
    // empty message when there is one.
    Error error;
};

// The plans of session `sessionId` on the open connection `cn`, best first: live, then
// last actual, cached, recent. One guarded batch; a login without VIEW SERVER STATE (VIEW
// DATABASE STATE on Azure SQL Database) gets the server's refusal as the outcome. An
// empty list means the server holds no plan for the session (its request just ended, a
// plan not cached, a live plan without lightweight profiling).
[[nodiscard]] Outcome readPlans(Connection &cn, qint64 sessionId, QVector<PlanText> *plans);
