#pragma once

#include <QString>
#include <QVector>

// The statements of the enrichment reads. Each runs in a batch of its own that first sets
// a 1 s lock time-out, a low deadlock priority and read-uncommitted isolation and ends by
// putting the session's defaults back, so the connection's later statements (the
// procedure among them) are unaffected. Only numbers reach these texts; a database name
// is built on the server with quotename(db_name(id)).
namespace Sql::Enrich {

// Facts about sessions and databases in one result: rows with row_kind 'S' (columns as
// factsColumns() names them, database columns null) and 'D' (session columns null).
// The server's own version decides there whether sys.dm_exec_input_buffer is read.
// The statements (current_statement, statement_full) come only for `textIds`.
[[nodiscard]] QString factsBatch(const QVector<qint64> &sessionIds, const QVector<qint64> &databaseIds,
                                 const QVector<qint64> &textIds);

// One lookup key of a database batch: 'H' a hobt id; 'O' an object id and index id (-1:
// none); 'P' a file and page id, read through sys.dm_db_page_info.
struct Key
{
    char kind = 'H';
    qint64 id1 = 0;
    qint64 id2 = 0;
};
// Names for `keys` in database `databaseId`, run in that database. Columns kind, id1,
// id2, schema_name, object_name, index_name, page_error, database_name; page keys must only be given
// to servers that have sys.dm_db_page_info (2019 and later). Each page read is guarded:
// an error there fills page_error and the batch goes on.
[[nodiscard]] QString namesBatch(qint64 databaseId, const QVector<Key> &keys);

// At most `cap` + 1 of a session's locks: resource_database_id, resource_type,
// resource_associated_entity_id, request_mode, request_status.
[[nodiscard]] QString sessionLocksBatch(qint64 spid, int cap);

} // namespace Sql::Enrich
