#pragma once

#include <QPair>
#include <QString>
#include <QStringList>
#include <QVector>

// The read of lock escalation on tables that sessions wait on (see Sql::guarded): per
// object, the sums over its indexes and partitions of sys.dm_db_index_operational_stats'
// index_lock_promotion_attempt_count and index_lock_promotion_count (since the server
// started or the object's metadata was last cached), and sys.tables.lock_escalation_desc
// read in the object's database.
namespace Sql::Escalation {

// One guarded batch for `objects` (database id, object id; numbers only reach the text),
// one row per object, columns as columns() names them. Each object is read inside
// TRY...CATCH: a refusal or a lock time-out comes back as that object's error_number and
// error_message, and the other objects are still read.
[[nodiscard]] QString readBatch(const QVector<QPair<qint64, qint64>> &objects);
// database_id, object_id, attempts, promotions, lock_escalation, error_number, error_message.
[[nodiscard]] const QStringList &columns();

} // namespace Sql::Escalation
