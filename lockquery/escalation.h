#pragma once

#include "error.h"

#include <QHash>
#include <QPair>
#include <QString>
#include <QVector>

class Connection;

// Lock escalation on one table, as sys.dm_db_index_operational_stats and sys.tables
// tell it.
struct ObjectEscalation
{
    qint64 attempts = 0;   // index_lock_promotion_attempt_count, summed
    qint64 promotions = 0; // index_lock_promotion_count, summed
    QString mode;          // lock_escalation_desc (TABLE, AUTO, DISABLE); empty when unknown
    QString failure;       // why the object's counts could not be read

    // "表锁升级 3 次（尝试 5 次，LOCK_ESCALATION = TABLE）"; the failure's "表锁升级：无权限".
    [[nodiscard]] QString display() const;
};

// By (database id, object id).
using Escalations = QHash<QPair<qint64, qint64>, ObjectEscalation>;

// Reads escalation for `objects` on the open connection `cn` in one guarded batch; an
// object whose read failed gets its failure, the others their counts. The batch as a
// whole failing is the error returned (`out` then empty).
[[nodiscard]] Outcome readEscalations(Connection &cn, const QVector<QPair<qint64, qint64>> &objects,
                                      Escalations *out);
