#include "redolagsql.h"

#include "sqltext.h"

namespace Sql::RedoLag {

QString readBatch(const QVector<qint64> &databaseIds)
{
    QStringList ids;
    for (const qint64 id : databaseIds)
        ids << QString::number(id);
    return Sql::guarded(
        QStringLiteral("select database_id, redo_queue_size as redo_queue_kb, "
                       "datediff(second, last_redone_time, last_hardened_time) as lag_seconds "
                       "from sys.dm_hadr_database_replica_states where is_local = 1 and database_id in (%1);")
            .arg(ids.isEmpty() ? QStringLiteral("null") : ids.join(QStringLiteral(", "))));
}

const QStringList &columns()
{
    static const QStringList names = {QStringLiteral("database_id"), QStringLiteral("redo_queue_kb"),
                                      QStringLiteral("lag_seconds")};
    return names;
}

} // namespace Sql::RedoLag
