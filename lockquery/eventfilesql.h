#pragma once

#include <QString>

// The read of the server's built-in system_health event session: its deadlock reports
// and its lock waits. One guarded batch (see Sql::guarded) that finds the session's
// target and reads it, in whatever state the server is.
namespace Sql::EventFile {

// Where a read starts: nothing (every file the session still has) or after the buffer
// at `offset` of `file`, as an earlier read returned them.
struct From
{
    QString file;
    qint64 offset = -1; // -1: from the oldest file
    // Without a cursor: only the file being written, when the server names it, so that a
    // first read is bounded by one file whatever the target keeps.
    bool newestFileFirst = false;
};

// The batch's results, in order:
// - when the session writes an event file: one result of its events from `from`, in
//   file order (columns object_name, file_name, file_offset, timestamp_utc (ISO 8601
//   text; null before SQL Server 2017, which has no such column), event_data,
//   at_offset), holding the deadlock reports and the lock waits_info events, and the
//   last event read whatever it is (event_data null), so that the cursor moves past
//   events no one wants; at_offset counts the events of that row's buffer. When the
//   file of `from` has rolled away the read starts again from the oldest file, in a
//   second such result after an empty first one where the server raised no error;
// - when it has only a ring buffer: one result with one row, column ring_buffer, the
//   target's XML;
// - always last: one row, columns source ('F' event file, 'R' ring buffer, 'N' the
//   session is not running, 'A' Azure SQL Database, which has no such session, 'E' the
//   read failed), restarted (1 when `from` was stale), major_version,
//   engine_edition, path (the file pattern read), error_number, error_message (also
//   40538 where a managed instance refused the path and the ring buffer was read),
//   server_utc (the server's clock, ISO 8601 text).
[[nodiscard]] QString readBatch(const From &from);

// The text an event of the event file starts with: its name, whose data the batch
// sends.
[[nodiscard]] const QString &deadlockEvent();
[[nodiscard]] const QString &waitEvent();

} // namespace Sql::EventFile
