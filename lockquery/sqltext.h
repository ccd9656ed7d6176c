#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QUuid>

// Every statement the tool sends, and the result columns it reads by name.
namespace Sql {

[[nodiscard]] QString existenceQuery();
// The existence query in the batch it is sent in: a 1 s lock time-out before it (the
// catalogue is read committed whatever the session sets, so it can wait on another
// session's uncommitted DDL; error 1222 then ends the wait) and the default after it.
[[nodiscard]] QString existenceBatch();
[[nodiscard]] QString runStatement();
// What the creation answers when the procedure exists: "There is already an object named …".
constexpr int ObjectExistsError = 2714;

// `body` in a batch that first sets a 1 s lock time-out, a low deadlock priority and
// read-uncommitted isolation and ends by putting the session's defaults back: how every
// read of the tool's own runs, so it neither waits on the server's locks nor holds any,
// and the connection's later statements are unaffected.
[[nodiscard]] QString guarded(const QString &body);
[[nodiscard]] const QString &guardPrefix();
[[nodiscard]] const QString &guardSuffix();
// The session's defaults, set again at the start of the batch that follows one whose
// end may not have run (a failure, a cancel at the query time-out).
[[nodiscard]] const QString &defaultOptions();

// Whether sys.dm_exec_input_buffer exists: SQL Server 2016, or 2014 from SP2 (12.0.5000),
// and always on Azure SQL Database and managed instances. Declares @version, @major and
// @cloud (1 on engine editions 5 and 8, whose version 12 is newer than SQL Server 16 and
// not comparable with it: a guard tests @cloud before @major); the condition reads them.
[[nodiscard]] const QString &versionDeclarations();
[[nodiscard]] const QString &inputBufferCondition();

// SERVERPROPERTY('EngineEdition') values that change what the tool may send.
enum EngineEdition { AzureSqlDatabase = 5, ManagedInstance = 8 };
// One row, one int column engine_edition; read once per connection after the login.
[[nodiscard]] QString engineEditionQuery();

// The login's right to see every session, and the caller's own spid: one row, three
// unnamed columns: VIEW SERVER STATE (int 1 or 0), @@spid (smallint), and VIEW SERVER
// PERFORMANCE STATE (int 1 or 0; NULL before SQL Server 2022, which has no such right).
[[nodiscard]] QString sessionRightsQuery();
// Every thread's wait from the server's process table; columns as waitsColumns() names.
[[nodiscard]] QString waitsQuery();
// spid, ecid, login_time, waittime, lastwaittype, waitresource, last_batch.
[[nodiscard]] const QStringList &waitsColumns();

// Ending a session. Every number is formatted here from an integer, and a unit of work
// from a QUuid, so no text from outside reaches these statements.

// Ending a session or an orphaned transaction in one batch, so that what is ended is
// what was read: the batch reads the target again (a session from its ecid 0 row of
// master..sysprocesses, an orphan from sys.dm_tran_locks) and runs the KILL, inside
// TRY...CATCH, only when the verdict is KillSent. It ends with one row, columns as
// killBatchColumns() names them; a KILL's error comes back in that row.
enum KillVerdict {
    KillSent = 0,
    KillTargetGone = 1,    // no such session, or the unit of work holds no lock now
    KillIdReused = 2,      // the session's login time differs: the id belongs to another
    KillOwnSession = 3,    // @@spid
    KillNotUserSession = 4,
    KillBlocksNobody = 5,
};
// For the session `spid` that logged in at `loginTime`; it must still block another.
// `databaseScoped` (Azure SQL Database): the target is read again from the connected
// database's views instead of the process table, which Azure has not.
[[nodiscard]] QString sessionKillBatch(qint64 spid, const QDateTime &loginTime, bool databaseScoped = false);
// For the orphaned distributed transaction `uow` (not null).
[[nodiscard]] QString uowKillBatch(const QUuid &uow);
// verdict, login_time, host_name, program_name, blocked_sessions, own_spid, kill_error,
// kill_message (the last two null unless the KILL failed).
[[nodiscard]] const QStringList &killBatchColumns();
// "KILL 61"
[[nodiscard]] QString killStatement(qint64 spid);
// "KILL 61 WITH STATUSONLY"
[[nodiscard]] QString killStatusStatement(qint64 spid);
// The units of work of the orphaned distributed transactions (session id -2), one
// column request_owner_guid.
[[nodiscard]] QString orphanedUowQuery();
// "KILL 'D5499C66-E398-45CA-BF7E-DC9C194B48CF'"; empty for a null uow.
[[nodiscard]] QString killUowStatement(const QUuid &uow);
// "KILL 'D5499C66-…' WITH STATUSONLY"; empty for a null uow.
[[nodiscard]] QString killUowStatusStatement(const QUuid &uow);

// The creation script as shipped (the text that fills the script box).
[[nodiscard]] QString creationScript();

// The creation statement for a script box's text: each line followed by CR LF.
[[nodiscard]] QString creationStatement(const QString &scriptBoxText);

// The 19 columns of the procedure's result, in result order.
[[nodiscard]] const QStringList &resultColumns();
// The column that holds the last statement text of a session.
[[nodiscard]] QString statementColumn();

} // namespace Sql
