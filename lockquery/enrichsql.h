#pragma once

#include <QMap>
#include <QString>
#include <QVector>

// The statements of the enrichment reads. Each runs in a batch of its own that first sets
// a 1 s lock time-out, a low deadlock priority and read-uncommitted isolation and ends by
// putting the session's defaults back, so the connection's later statements (the
// procedure among them) are unaffected. Only numbers reach these texts; a database name
// is built on the server with quotename(db_name(id)).
namespace Sql::Enrich {

// Facts about sessions and databases: a result of rows with row_kind 'S' (columns as
// the session facts name them), then one of rows 'D' (id, name, state_desc,
// collation_name, is_read_committed_snapshot_on) or, when sys.databases could not be
// read (its catalogue is read committed whatever the session sets), one row 'E' (id =
// the error number, name = its text). sys.dm_exec_input_buffer is read where the
// server has it. The statements (current_statement, statement_full) come only for
// `textIds`.
[[nodiscard]] QString factsBatch(const QVector<qint64> &sessionIds, const QVector<qint64> &databaseIds,
                                 const QVector<qint64> &textIds);

// One lookup key of a names batch: 'H' a hobt id; 'O' an object id and index id (-1:
// none); 'P' a file and page id, read through sys.dm_db_page_info.
struct Key
{
    char kind = 'H';
    qint64 id1 = 0;
    qint64 id2 = 0;
};
// Names for the keys of every database in `keys` (database id -> keys), one batch with
// one lookup run in each database. Each lookup gives a result with columns kind, id1,
// id2, schema_name, object_name, index_name, page_error, database_name, database_id;
// a lookup that fails (a lock time-out on the catalogue, an offline database, no
// access) gives instead one row of kind 'E', id1 the database, id2 the error number,
// object_name its text. Page keys must only be given to servers that have
// sys.dm_db_page_info (2019 and later); a page read that fails fills page_error.
[[nodiscard]] QString namesBatch(const QMap<qint64, QVector<Key>> &keys);

// At most `cap` + 1 of a session's locks: resource_database_id, resource_type,
// resource_associated_entity_id, request_mode, request_status.
[[nodiscard]] QString sessionLocksBatch(qint64 spid, int cap);

} // namespace Sql::Enrich
