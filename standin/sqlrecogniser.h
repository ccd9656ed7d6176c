#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace standin {

// What a batch asks for, recognised from its text. Only the statements the tool and
// common clients send are modelled; everything else is a syntax error.
struct Command
{
    enum Kind {
        Empty,       // blank or comments only
        Set,         // SET options
        Existence,   // select <column> from sysobjects where <c> = '<v>' and <c> = '<v>'
        Create,      // create proc[edure] <name> ...
        Exec,        // exec[ute] <name> [args] (or a bare procedure name)
        SelectValue, // select <integer> | '<text>' | @@version | @@spid | db_name()
        Permission,  // select has_perms_by_name(null, null, '<permission>') | @@spid, ...
        Processes,   // select <column>, ... from [master..]sysprocesses
        Use,         // use <database>
        Kill,        // kill <spid> | kill '<uow>', each optionally with statusonly
        Sessions,    // select <items> from sys.dm_exec_sessions [where session_id = <n>]
        TranLocks,   // select [distinct] <columns> from sys.dm_tran_locks [where request_session_id = <n>]
        GuardedKill, // a batch that reads a session (or an orphan's locks) again and runs
                     // KILL inside TRY...CATCH only when it is still the same; one row back
        SyntaxError, // 102 near `near`
        BlockingSample, // the recorder's read of blocked sessions and their blockers
        InputBuffers,   // the recorder's read of the statements of `sessionIds`
    };
    struct Argument
    {
        QString name; // empty for a positional argument
        QString value;
    };

    // One item of a select list over a view.
    struct Item
    {
        enum Kind {
            Column,       // a column of the view
            Spid,         // @@spid
            BlockedCount, // (select count(distinct spid) from master..sysprocesses where blocked = n and spid <> n)
        };
        Kind kind = Column;
        QString name;  // Column: as spelt
        QString alias; // empty when none
        int spid = 0;  // BlockedCount
    };

    Kind kind = SyntaxError;
    QString near;

    // Existence
    QString selectColumn;
    QString table;
    QString whereColumns[2];
    QString whereValues[2];

    // Create, Exec, Use
    QString name;
    QString text; // Create: the whole batch
    std::vector<Argument> arguments;

    // SelectValue
    QString valueKind; // "int", "text", "version", "spid", "db_name"
    QString value;

    // Permission: the select list in `columns`, each a permission's name or empty for
    // @@spid; the first permission also in `value`, and whether @@spid is among them.
    bool withSpid = false;

    // Processes: the select list as spelt, brackets removed; whether the name reaches
    // the table from any database (qualified with master, or sys.) or from master only.
    QStringList columns;
    bool inMaster = false;

    // Kill, GuardedKill: a session id, or a unit of work as written between the quotes.
    std::optional<qint64> killSpid;
    QString uow;
    bool statusOnly = false;

    // Set when the read came between the tool's SET options: the lock time-out in force.
    int lockTimeoutMs = -1;
    // InputBuffers: read behind a test of the server's version.
    bool versionGuarded = false;
    // GuardedKill of a session: the login time it must still have, as written.
    QString loginTime;

    // Sessions, TranLocks
    std::vector<Item> items;
    bool distinct = false;
    std::optional<qint64> whereId;

    // InputBuffers
    std::vector<qint64> sessionIds;
};

[[nodiscard]] Command recogniseBatch(const QString &batch);

// KILL, the guarded KILL batch and the selects over sys.dm_exec_sessions and sys.dm_tran_locks, for a single
// statement without its trailing ";"; none when it is neither (killrecogniser.cpp).
[[nodiscard]] std::optional<Command> recogniseKillOrView(const QString &statement);

// The recorder's two reads, each after its SET statements; none when it is neither
// (monitoringreads.cpp).
[[nodiscard]] std::optional<Command> recogniseMonitoringRead(const QString &batch);

// Strips "master.", "dbo." qualifiers and [brackets] from an object name.
[[nodiscard]] QString plainObjectName(const QString &name);

} // namespace standin
