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

    // A live connection becomes a session; returns its spid.
    int addConnection(Session session);
    void setLastBatch(int spid, const QString &text);
    void removeConnection(int spid);
    // Ends a session (kill): it leaves the process table.
    void kill(int spid);

    // The process table in spid order. Live sessions are copies owned by `storage`.
    [[nodiscard]] std::vector<const Session *> processTable(std::vector<Session> *storage) const;
    // The live connection `spid` alone, listed even when the scenario leaves connections
    // out of the table: a server always shows a session its own row.
    [[nodiscard]] std::vector<const Session *> ownRows(int spid, std::vector<Session> *storage) const;

private:
    Scenario m_scenario;
    mutable std::mutex m_mutex;
    std::map<QString, Procedure> m_procedures;
    std::map<int, Session> m_live;
    QSet<int> m_staticSpids;
    QSet<int> m_killed;
    std::vector<const Session *> m_sortedStatic;
};

} // namespace standin
