#pragma once

#include "scenario.h"

#include <QSet>
#include <QString>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace standin {

// The server state shared by all connections: the procedures in master, the process
// table (scenario sessions, generated ones and live connections) and the ended spids.
class Catalogue
{
public:
    explicit Catalogue(Scenario scenario);

    [[nodiscard]] const Scenario &scenario() const { return m_scenario; }
    [[nodiscard]] const Collation &collation() const { return m_scenario.collation; }

    // Compares identifiers and catalogue values as the collation does.
    [[nodiscard]] bool sameName(const QString &a, const QString &b) const;

    [[nodiscard]] std::optional<Procedure> procedure(const QString &name) const;
    // False when a procedure of that name exists already.
    bool createProcedure(const QString &name, const Procedure &procedure);

    // A live connection on socket `fd` becomes a session; returns its spid.
    int addConnection(Session session, int fd = -1);
    void setLastBatch(int spid, const QString &text);
    void removeConnection(int spid);
    // Ends a session (kill): it leaves the process table, the sessions it blocked are
    // free, and a live connection's socket is shut down.
    void kill(int spid);

    // What KILL finds or does to a session.
    struct KillState
    {
        enum Kind { NotActive, NotUserProcess, Killed, RollingBack, NotRollingBack };
        Kind kind = NotActive;
        Session::Rollback rollback;
    };
    // KILL `spid`: ends it, or starts the rollback the scenario gives it (the session
    // then stays, with its locks); a session rolling back already reports its progress.
    KillState killSession(int spid);
    // KILL `spid` WITH STATUSONLY.
    [[nodiscard]] KillState rollbackStatus(int spid) const;
    // KILL '<uow>': NotActive when no open orphaned transaction has that unit of work;
    // Killed, or RollingBack when the scenario gives it a rollback (it then stays open).
    // When the last one ends, the sessions blocked by -2 are free.
    KillState killOrphanedTransaction(const QString &uow);
    // KILL '<uow>' WITH STATUSONLY.
    [[nodiscard]] KillState uowRollbackStatus(const QString &uow) const;
    [[nodiscard]] std::vector<OrphanedTransaction> orphanedTransactions() const;

    // The process table in spid order. Live sessions are copies owned by `storage`.
    [[nodiscard]] std::vector<const Session *> processTable(std::vector<Session> *storage) const;
    // The live connection `spid` alone, listed even when the scenario leaves connections
    // out of the table: a server always shows a session its own row.
    [[nodiscard]] std::vector<const Session *> ownRows(int spid, std::vector<Session> *storage) const;

    // Moves to the next phase (after the last: the first again); returns its index.
    int advancePhase();
    // Whether the current phase is a server that stopped.
    [[nodiscard]] bool isDown() const;
    // Whether the current phase's blocking samples stall after their first row.
    [[nodiscard]] bool stalls() const;

    // Azure SQL Database's database-scoped event sessions (CREATE EVENT SESSION ... ON
    // DATABASE), by database id and name; false when the change cannot be made (it exists
    // already, or does not).
    bool addDatabaseEventSession(int database, const QString &name);
    bool dropDatabaseEventSession(int database, const QString &name);
    [[nodiscard]] bool hasDatabaseEventSession(int database, const QString &name) const;

private:
    Scenario m_scenario;
    mutable std::mutex m_mutex;
    QSet<QString> m_databaseEventSessions; // database id, "/", lower-case name

    std::map<QString, Procedure> m_procedures;
    // Whether `s` waits on a session or transaction that has ended.
    [[nodiscard]] bool freedLocked(const Session &s) const;
    [[nodiscard]] const Session *sessionLocked(int spid) const;
    void killLocked(int spid);

    std::map<int, Session> m_live;
    std::map<int, int> m_liveFds;
    QSet<int> m_staticSpids;
    QSet<int> m_killed;
    QSet<int> m_rollingBack;
    QSet<QString> m_endedUows;
    QSet<QString> m_rollingBackUows;
    std::vector<const Session *> m_sortedStatic;
    // Per phase, built once: every phase's sessions live as long as the catalogue, so a
    // reply still writing rows of the previous phase reads valid memory.
    std::vector<QSet<int>> m_phaseSpids;
    std::vector<std::vector<const Session *>> m_phaseSorted;
    std::vector<bool> m_phaseDown;
    std::vector<bool> m_phaseStalls;
    int m_phase = 0;
};

} // namespace standin
