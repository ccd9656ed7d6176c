#pragma once

#include "catalogue.h"
#include "eventlog.h"
#include "packetio.h"
#include "sqlrecogniser.h"
#include "tokens.h"
#include "toolreads.h"

#include <QJsonObject>
#include <QString>

#include <memory>

namespace standin {

class TlsSession;

// One client connection, served on its own thread from PRELOGIN to close. Its members
// are defined in connection.cpp (message loop, dispatch, sending), login.cpp,
// replies.cpp and replyfaults.cpp.
class Connection
{
public:
    Connection(int fd, int number, Catalogue &catalogue, EventLog &log);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    void run();

private:
    // Answers a client's PRELOGIN and, when TLS is agreed, prepares its session.
    bool prelogin(const std::string &payload);
    // Takes one TLS handshake message carried in a PRELOGIN packet and answers it the
    // same way; when the handshake ends, the channel continues inside TLS.
    bool handshake(const std::string &payload);
    bool login(const std::string &payload);
    [[nodiscard]] QString encryptionText() const;

    void serveBatch(const QString &text, const QString &kind);
    void serveStatements(const QString &text);
    void serveRpc(const std::string &payload);
    void execute(const Command &command);
    [[nodiscard]] QString faultStep(const Command &command) const;

    void existence(const Command &command);
    void create(const Command &command);
    void exec(const Command &command);
    void runStandard(const Procedure &procedure, bool kill, bool show);
    void runForeign(const Procedure &procedure);
    void selectValue(const Command &command);
    void permission(const Command &command);
    void processes(const Command &command);
    // The process table as this login may see it: all of it with VIEW SERVER STATE,
    // else its own session alone. Live rows are copies owned by `storage`.
    [[nodiscard]] std::vector<const Session *> visibleProcesses(std::vector<Session> *storage) const;
    void use(const Command &command);
    // KILL, and the two views the tool reads around it (kill.cpp).
    struct KillAnswer
    {
        int error = 0; // 0: no error
        int severity = 0;
        QString text;  // the error's or the progress message's text
        int notice = 0; // 6109 or 6119 with `text` when a rollback reports its progress
        QString answer; // for the event log
    };
    [[nodiscard]] KillAnswer killAnswer(const Command &command);
    void kill(const Command &command);
    void guardedKill(const Command &command);
    void sessions(const Command &command);
    void tranLocks(const Command &command);
    // The tool's enrichment reads (toolreplies.cpp).
    void toolRead(const ToolRead &read);
    void factsRead(const ToolRead &read);
    void namesRead(const ToolRead &read);
    // One database's lookup of a names batch appended to `w`; false when the reply stops.
    bool namesLookup(TokenWriter &w, const ToolRead::Lookup &lookup, int lockTimeoutMs, bool last);
    // The databases' own result of a facts read, ending the reply.
    void databaseRows(TokenWriter &w, const ToolRead &read, const SqlDateTime &now);
    // Whether sys.databases shows database `id` to this login.
    [[nodiscard]] bool databaseVisible(int id) const;
    void locksRead(const ToolRead &read);
    // The refusal of a server-scoped view to a login without VIEW SERVER STATE (VIEW
    // SERVER PERFORMANCE STATE from 2022): errors 300 and 297, the reply's end.
    void serverStateRefused();
    // Answers the refusal a login without the right to the server's state views gets (VIEW
    // DATABASE STATE on Azure SQL Database, else VIEW SERVER STATE); false when it has it.
    bool stateRightRefused();
    // The read of the oldest open transaction (oldesttransactionreply.cpp).
    void oldestTransactionRead(const ToolRead &read);
    void plansRead(const ToolRead &read);
    // Who holds the version store, and lock escalation on objects (memoryreplies.cpp).
    void versionStoreRead(const ToolRead &read);
    void escalationRead(const ToolRead &read);
    void redoLagRead(const ToolRead &read);
    // The read of the system_health session (systemhealthreply.cpp).
    void systemHealthRead(const ToolRead &read);
    // The event file's rows of that read, from `read`'s cursor (or the last file alone when
    // `newestOnly`); false when the client went away.
    bool systemHealthFileRows(TokenWriter &w, const ToolRead &read, const QString &current, bool newestOnly,
                              bool *restarted);
    // Azure SQL Database (azurereplies.cpp): what its server refuses (USE, another
    // database's three-part names, the process table), answered; false when nothing is.
    bool azureRefusal(const QString &text);
    // The engine edition, and the reads that stand in for the lock procedure on Azure SQL
    // Database; false when `text` is none of them.
    bool cloudRead(const QString &text);
    void directLockInfo();
    void directWaits();
    void databasesList();
    void databaseStateRefused();
    // CREATE / DROP EVENT SESSION ... ON DATABASE; false when `text` is neither.
    bool eventSessionStatement(const QString &text);
    void deadlockTelemetry();
    void databaseRingBuffer(const QString &session);
    [[nodiscard]] int currentDatabaseId() const;
    // The recorder's reads (monitoringreads.cpp).
    void blockingSample();
    void inputBuffers(const Command &command);

    // Waits `ms` while still reading the socket; false when an attention cancelled the
    // request (acknowledged already) or the peer went away.
    bool delay(int ms);
    // Ends the procedure's reply, whose column metadata and `sent` rows are in `w` or
    // sent already, the way `fault` says.
    void breakReply(TokenWriter &w, const RowFault &fault, int sent);
    // Sends the reply built in `w` as a whole message, handling a cancel.
    void finish(TokenWriter &w);
    // Sends the full packets built so far; false when the reply must stop.
    bool flushSome(TokenWriter &w);
    // Sends what `w` holds without ending the message, then closes the connection.
    void sendAndClose(TokenWriter &w);
    // `interrupted`: the attention cancelled the request being served, not an idle one.
    void acknowledgeAttention(bool interrupted);
    void errorReply(int number, int state, int severity, const QString &text);
    // Writes a --log record of this connection; `more` adds keys or replaces them.
    void log(const QString &kind, const QString &text, const QJsonObject &more = {});

    int m_fd;
    int m_number;
    Catalogue &m_catalogue;
    EventLog &m_log;
    PacketChannel m_channel;
    int m_spid = 0;
    QString m_user;
    bool m_viewServerState = true;
    bool m_canKill = true;
    // has_perms_by_name(null, null, 'VIEW SERVER PERFORMANCE STATE'): NULL before 2022.
    std::optional<int64_t> m_viewServerPerformanceState;
    bool m_seesProcedure = true;
    bool m_viewAnyDatabase = true;
    // Azure SQL Database's right to the connected database's views.
    bool m_viewDatabaseState = true;
    // The session's SET options as the batches so far left them.
    struct Options
    {
        int lockTimeoutMs = -1;
        QString isolation = QStringLiteral("read committed");
        QString deadlockPriority = QStringLiteral("normal");
        bool nocount = false;
    };
    Options m_options;
    bool m_interrupted = false; // an attention cancelled the batch being served
    // Applies the SET statements of `text` outside its string literals (SET inside
    // dynamic SQL is undone on return): those before its first other statement at once,
    // the rest once the batch has run to its end (`leading` false).
    void applyOptions(const QString &text, bool leading);
    [[nodiscard]] QJsonObject optionsJson() const;
    QString m_database = QStringLiteral("master");
    std::unique_ptr<TlsSession> m_tls; // set once TLS is agreed in PRELOGIN
    bool m_fullTls = false;            // false: the login alone travels in TLS
};

} // namespace standin
