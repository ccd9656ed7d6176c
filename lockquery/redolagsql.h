#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

// The read of how far the local replicas of availability-group databases are behind (see
// Sql::guarded), for databases whose redo (a request with command DB STARTUP) waits on a
// lock: sys.dm_hadr_database_replica_states' local rows.
namespace Sql::RedoLag {

// One guarded batch for `databaseIds` (numbers only reach the text), a row per database
// that is in an availability group here: its redo_queue_size (KB) and the seconds between
// the last log hardened and the last redone.
[[nodiscard]] QString readBatch(const QVector<qint64> &databaseIds);
// database_id, redo_queue_kb, lag_seconds.
[[nodiscard]] const QStringList &columns();

} // namespace Sql::RedoLag
