#pragma once

#include "columns.h"
#include "servermodel.h"
#include "systemhealth.h"

#include <QJsonArray>
#include <QMap>
#include <QStringList>
#include <QString>

#include <map>
#include <optional>
#include <vector>

namespace standin {

struct Collation
{
    QString name = QStringLiteral("Chinese_PRC_CI_AS");
    uint8_t bytes[5] = {0x04, 0x08, 0xD0, 0x00, 0x00};
    int codePage = 936;
    bool caseSensitive = false;
};

// Fills `out` from a name such as "Chinese_PRC_CI_AS", "Latin1_General_CS_AS" or
// "SQL_Latin1_General_CP1_CI_AS"; false for a name it does not model.
bool parseCollation(const QString &name, Collation *out);

// One row of the process table: a session's own thread (ecid 0) or one of its worker
// threads. Text columns are held unpadded.
struct Session
{
    int spid = 0;
    int ecid = 0;
    int kpid = 0;
    int blocked = 0; // any smallint: -2, -3 and -4 name blockers that are no session
    int dbid = 1;
    int uid = 1;
    QString loginame = QStringLiteral("sa");
    int cpu = 0;
    SqlDateTime loginTime;
    int openTran = 0;
    QString status = QStringLiteral("sleeping");
    QString hostname;
    QString programName;
    QString hostprocess;
    QString ntDomain;
    QString netAddress;
    qint64 waittime = 0; // milliseconds
    QString lastwaittype = QStringLiteral("MISCELLANEOUS");
    QString waitresource;
    SqlDateTime lastBatch;
    std::optional<QString> inputbuffer;
    bool goneBeforeInputbuffer = false;
    // "is_user_process": sys.dm_exec_sessions.is_user_process; system sessions (below
    // 51 unless the scenario says otherwise) cannot be killed.
    bool userProcess = true;
    // "rollback": {"percent", "seconds_left"}: what KILL starts for this session: none,
    // or a rollback that stays in progress at this estimate (the session keeps its row
    // and its locks).
    struct Rollback
    {
        int percent = 0;
        int secondsLeft = 0;
    };
    std::optional<Rollback> rollback;
};

// An orphaned distributed transaction ("orphaned_transactions": [{"uow", "database_id",
// "rollback"}]): its locks belong to the session id -2, and only KILL '<uow>' ends it, or
// starts the rollback given (which then stays in progress, the locks held).
struct OrphanedTransaction
{
    QString uow; // upper-case GUID text
    int databaseId = 1;
    std::optional<Session::Rollback> rollback;
};

struct Procedure
{
    enum Kind {
        Standard, // the lock-information procedure, computed from the process table
        Foreign,  // a fixed result given by the scenario
        Empty,    // created with a text the stand-in does not model: returns nothing
    };
    Kind kind = Standard;
    // Faults of a created standard procedure under a code page without Chinese:
    // flag literals written without N, and the statement column typed `text`.
    bool plainFlagLiterals = false;
    bool statementInCodePage = false;
    std::vector<Column> columns;
    QJsonArray rows;
};

// How the procedure's reply breaks off after some rows (see Connection::breakReply).
struct RowFault
{
    enum Kind {
        None,
        Stall,             // the rows so far are sent, then nothing until a cancel
        Disconnect,        // the rows so far are sent, then the connection closes
        CutPacket,         // a packet announces more bytes than come, then the close
        TruncatedToken,    // the message ends inside a ROW token
        UnknownToken,      // a byte that is no token, then a final DONE
        LongPacket,        // the last packet carries more bytes than its header says
        ZeroLengthPacket,  // a packet header whose length field is 0
        Error,             // an ERROR token and a DONEINPROC with the error bit
    };
    Kind kind = None;
    int afterRows = 0;
    int number = 50000;
    QString text = QStringLiteral("Injected error.");
};

struct Faults
{
    std::map<QString, int> delayMs; // "prelogin", "login", "exists", "create", "exec", "kill", "read"
    int disconnectAfterRows = -1;
    bool execReturnsNoResultSet = false;
    // An attention during a delay is neither acknowledged nor obeyed: a server too busy
    // to answer a cancel.
    bool ignoreAttention = false;
    QString errorOn;
    int errorNumber = 0;
    QString errorText;      // "error.text" as a string, or the first of an array
    QStringList moreErrorTexts; // the rest of the array: one ERROR token each
    RowFault rows;

    [[nodiscard]] int delay(const QString &step) const
    {
        const auto it = delayMs.find(step);
        return it == delayMs.end() ? 0 : it->second;
    }
};

struct Login
{
    QString user;
    QString password;
    // Without VIEW SERVER STATE a login sees only its own session in the process table.
    bool viewServerState = true;
    // "can_kill": whether the login holds ALTER ANY CONNECTION (KILL's right).
    bool canKill = true;
    // SQL Server 2022's narrower right, which reads the process table and the DMVs as
    // VIEW SERVER STATE does; a server before 2022 has no such right.
    bool viewServerPerformanceState = false;
    // "sees_procedure": false when the login holds no permission on the lock procedure,
    // so the catalogue hides it (metadata visibility) and running it is denied.
    bool seesProcedure = true;
    // "view_any_database": false when VIEW ANY DATABASE is denied; sys.databases then
    // shows only master, tempdb and the login's current database.
    bool viewAnyDatabase = true;
    // "view_database_state": false for a user without VIEW DATABASE STATE in its database
    // (Azure SQL Database): the views show its own session, sys.dm_os_waiting_tasks refuses.
    bool viewDatabaseState = true;
};

// A later state of the process table ("phases": [...]): the scenario moves to the next
// phase on SIGUSR1, or every "phase_seconds", cycling; the first phase is the
// scenario's own sessions. A phase that is "down" accepts no login and drops every
// connection, as a server that stopped.
struct Phase
{
    std::vector<Session> sessions;
    bool down = false;
    bool stalls = false; // its blocking samples stop after their first row, as a stuck server's
};

struct Scenario
{
    std::vector<Login> logins;
    Collation collation;
    QMap<int, QString> databases;
    std::map<QString, Procedure> procedures;
    bool mayCreateProcedures = true;
    // "procedure_created_meanwhile": another client creates the lock procedure between a
    // login's existence check and its creation script, which then fails with 2714.
    bool procedureCreatedMeanwhile = false;
    std::vector<Session> sessions; // scenario sessions, then generated ones
    std::vector<Phase> phases;     // the phases after the first
    int phaseSeconds = 0;          // 0: phases move on SIGUSR1 only
    std::vector<OrphanedTransaction> orphanedTransactions;
    bool includeConnections = true;
    // The procedure's DBCC commands run as if WITH NO_INFOMSGS: no 2528 per row. For
    // measuring what the notices cost; the tool's own script never asks for this.
    bool dbccNoInfoMessages = false;
    Faults faults;
    // "tls": true offers TLS with an ephemeral self-signed certificate (CN=localhost):
    // PRELOGIN answers ENCRYPTION ON to a client that asks for it, OFF (the login
    // alone encrypted) to one that offers it, NOT_SUP to one that cannot. Otherwise
    // NOT_SUP to every client. "tls": {"cert": "FILE.pem", "key": "FILE.pem"} offers it
    // with that certificate (chain) and key instead; the paths, relative to the scenario
    // file, are held here resolved.
    bool tls = false;
    QString tlsCertificate;
    QString tlsKey;
    // "server": version, clock, catalogs and the views' per-session facts.
    ServerModel server;
    // "system_health": the built-in event session and its files.
    SystemHealth systemHealth;
};

// Reads a scenario; on failure returns false and `error` names the source and the
// key that is wrong ("chain.json: sessions[2].spid: expected an integer").
bool loadScenario(const QByteArray &json, const QString &source, Scenario *out, QString *error);

} // namespace standin
