/*
 * Holds the server state that connections share behind one mutex: procedures, live connections,
 * killed scenario sessions, ended or rolling-back orphaned transactions, and the current phase.
 * The constructor builds each phase's session lists once, and advancePhase switches between them
 * by index. processTable merges the current phase's spid-sorted scenario sessions with copies of
 * live connections, hides killed ones and rewrites those whose blocker has ended. The helpers
 * ending in Locked expect the caller to hold m_mutex already.
 */
#include "catalogue.h"

#include "sysprocesses.h"

#include <QUuid>

#include <algorithm>

#include <sys/socket.h>

namespace standin {

Catalogue::Catalogue(Scenario scenario) : m_scenario(std::move(scenario))
{
    // Procedures are copied out of the scenario, so createProcedure changes only this map.
    m_procedures = m_scenario.procedures;
    // Each phase gets a spid set for membership tests and pointers sorted by spid for binary
    // search and merging; the pointers aim into m_scenario, which nothing here changes after
    // construction.
    const auto addPhase = [this](const std::vector<Session> &sessions, bool down, bool stalls) {
        QSet<int> spids;
        std::vector<const Session *> sorted;
        for (const Session &s : sessions) {
            spids.insert(s.spid);
            sorted.push_back(&s);
        }
        // stable_sort keeps scenario order among equal spids, so lower_bound in sessionLocked
        // finds the first one listed.
        std::stable_sort(sorted.begin(), sorted.end(), [](const Session *a, const Session *b) { return a->spid < b->spid; });
        m_phaseSpids.push_back(std::move(spids));
        m_phaseSorted.push_back(std::move(sorted));
        m_phaseDown.push_back(down);
        m_phaseStalls.push_back(stalls);
    };
    // Phase 0 is the scenario's base sessions and is never down or stalling; scenario phases
    // follow as indices 1 to n.
    addPhase(m_scenario.sessions, false, false);
    for (const Phase &phase : m_scenario.phases)
        addPhase(phase.sessions, phase.down, phase.stalls);
    m_staticSpids = m_phaseSpids.front();
    m_sortedStatic = m_phaseSorted.front();
}

int Catalogue::advancePhase()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // With two scenario phases there are three entries, so the index runs 0, 1, 2, 0.
    m_phase = (m_phase + 1) % int(m_phaseSorted.size());
    m_staticSpids = m_phaseSpids[std::size_t(m_phase)];
    m_sortedStatic = m_phaseSorted[std::size_t(m_phase)];
    // Kill and rollback marks name spids of the previous phase, so they are dropped; live
    // connections and ended transactions carry over.
    m_killed.clear();
    m_rollingBack.clear();
    return m_phase;
}

bool Catalogue::isDown() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_phaseDown[std::size_t(m_phase)];
}

bool Catalogue::stalls() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_phaseStalls[std::size_t(m_phase)];
}

bool Catalogue::sameName(const QString &a, const QString &b) const
{
    // Only case sensitivity is taken from the collation.
    return a.compare(b, collation().caseSensitive ? Qt::CaseSensitive : Qt::CaseInsensitive) == 0;
}

std::optional<Procedure> Catalogue::procedure(const QString &name) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A linear scan, because the map orders keys case-sensitively and a direct find would miss
    // "SP_X" for "sp_x" under a case-insensitive collation.
    for (const auto &[key, procedure] : m_procedures) {
        if (sameName(key, name))
            return procedure;
    }
    return std::nullopt;
}

bool Catalogue::createProcedure(const QString &name, const Procedure &procedure)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto &entry : m_procedures) {
        if (sameName(entry.first, name))
            return false;
    }
    // The name is stored as given, keeping its spelling.
    m_procedures[name] = procedure;
    return true;
}

int Catalogue::addConnection(Session session, int fd)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Takes the first number from 51 up not used by the current phase or a live connection: with
    // static 51 and 52 and live 53, the new spid is 54.
    int spid = 51;
    while (m_staticSpids.contains(spid) || m_live.count(spid) > 0)
        ++spid;
    session.spid = spid;
    m_live[spid] = std::move(session);
    // A negative fd means there is no socket to shut down when the session is killed.
    if (fd >= 0)
        m_liveFds[spid] = fd;
    m_killed.remove(spid);
    return spid;
}

void Catalogue::setLastBatch(int spid, const QString &text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_live.find(spid);
    if (it != m_live.end()) {
        // Unknown spids, such as one already killed, are ignored.
        it->second.inputbuffer = text;
        it->second.lastBatch = currentSqlDateTime();
    }
}

void Catalogue::removeConnection(int spid)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_live.erase(spid);
    m_liveFds.erase(spid);
}

void Catalogue::kill(int spid)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    killLocked(spid);
}

// Scenario sessions cannot be erased, so they are hidden through m_killed; live ones are erased
// outright.
void Catalogue::killLocked(int spid)
{
    if (m_staticSpids.contains(spid))
        m_killed.insert(spid);
    m_rollingBack.remove(spid);
    m_live.erase(spid);
    // The connection's thread sees its socket end and closes it; the descriptor stays
    // open until that thread has left the table (removeConnection takes this lock).
    const auto fd = m_liveFds.find(spid);
    if (fd != m_liveFds.end()) {
        ::shutdown(fd->second, SHUT_RDWR);
        m_liveFds.erase(fd);
    }
}

// Live sessions are looked up first, then the current phase's scenario sessions unless killed; a
// live pointer is valid only while the lock is held.
const Session *Catalogue::sessionLocked(int spid) const
{
    const auto live = m_live.find(spid);
    if (live != m_live.end())
        return &live->second;
    if (!m_staticSpids.contains(spid) || m_killed.contains(spid))
        return nullptr;
    const auto it = std::lower_bound(m_sortedStatic.begin(), m_sortedStatic.end(), spid,
                                     [](const Session *s, int id) { return s->spid < id; });
    // lower_bound gives the first spid not below the one wanted, so the match must be checked
    // exactly.
    return it == m_sortedStatic.end() || (*it)->spid != spid ? nullptr : *it;
}

// NotActive when no session is found; otherwise NotUserProcess, RollingBack (the session stays and
// is marked), or Killed.
Catalogue::KillState Catalogue::killSession(int spid)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    KillState state;
    const Session *s = sessionLocked(spid);
    if (!s)
        return state;
    if (!s->userProcess) {
        state.kind = KillState::NotUserProcess;
        return state;
    }
    if (s->rollback) {
        state.kind = KillState::RollingBack;
        state.rollback = *s->rollback;
        // The session is not removed; from now on rollbackStatus reports its progress.
        m_rollingBack.insert(spid);
        return state;
    }
    killLocked(spid);
    state.kind = KillState::Killed;
    return state;
}

Catalogue::KillState Catalogue::rollbackStatus(int spid) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    KillState state;
    const Session *s = sessionLocked(spid);
    if (!s)
        return state;
    // Only a session already killed into rollback reports RollingBack; one whose rollback data is
    // untouched reports NotRollingBack.
    if (m_rollingBack.contains(spid) && s->rollback) {
        state.kind = KillState::RollingBack;
        state.rollback = *s->rollback;
    } else {
        state.kind = KillState::NotRollingBack;
    }
    return state;
}

Catalogue::KillState Catalogue::killOrphanedTransaction(const QString &uow)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // QUuid accepts the text with or without braces and it is rewritten braceless in upper case; a
    // scenario uow matches only in that form.
    const QString key = QUuid(uow).toString(QUuid::WithoutBraces).toUpper();
    KillState state;
    for (const OrphanedTransaction &t : m_scenario.orphanedTransactions) {
        // An ended transaction is skipped, so a second kill gives NotActive; a rolling-back one is
        // not ended, so each repeat reports RollingBack again.
        if (t.uow != key || m_endedUows.contains(key))
            continue;
        if (t.rollback) {
            m_rollingBackUows.insert(key);
            state.kind = KillState::RollingBack;
            state.rollback = *t.rollback;
        } else {
            m_endedUows.insert(key);
            state.kind = KillState::Killed;
        }
        return state;
    }
    return state;
}

Catalogue::KillState Catalogue::uowRollbackStatus(const QString &uow) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const QString key = QUuid(uow).toString(QUuid::WithoutBraces).toUpper();
    KillState state;
    for (const OrphanedTransaction &t : m_scenario.orphanedTransactions) {
        // The loop does not stop at a match; the last matching entry decides.
        if (t.uow == key && t.rollback && m_rollingBackUows.contains(key)) {
            state.kind = KillState::RollingBack;
            state.rollback = *t.rollback;
        }
    }
    return state;
}

std::vector<OrphanedTransaction> Catalogue::orphanedTransactions() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<OrphanedTransaction> out;
    for (const OrphanedTransaction &t : m_scenario.orphanedTransactions) {
        // Rolling-back transactions stay listed; only ended ones drop out.
        if (!m_endedUows.contains(t.uow))
            out.push_back(t);
    }
    return out;
}

bool Catalogue::freedLocked(const Session &s) const
{
    // Blocked -2 waits on orphaned transactions, freed only once all have ended: with three, two
    // ended leaves it blocked.
    if (s.blocked == -2)
        return !m_scenario.orphanedTransactions.empty()
               && m_endedUows.size() == qsizetype(m_scenario.orphanedTransactions.size());
    // A session blocking itself is never freed, and only killed scenario sessions free their
    // waiters.
    return s.blocked != s.spid && m_killed.contains(s.blocked);
}

std::vector<const Session *> Catalogue::processTable(std::vector<Session> *storage) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    storage->clear();
    // Sessions that waited on an ended one are copied, unblocked, behind the live ones;
    // the room is reserved first so that no pointer into `storage` moves.
    const bool freeing = !m_killed.isEmpty() || !m_endedUows.isEmpty();
    // Freed sessions are counted first so the reserve below covers every copy pushed later.
    std::size_t freed = 0;
    if (freeing) {
        for (const Session *s : m_sortedStatic)
            freed += freedLocked(*s) ? 1 : 0;
    }
    storage->reserve((m_scenario.includeConnections ? m_live.size() : 0) + freed);
    if (m_scenario.includeConnections) {
        for (const auto &entry : m_live)
            storage->push_back(entry.second);
    }
    // m_live is a std::map, so these copies are already in spid order, which the merge below
    // relies on.
    const std::size_t liveCount = storage->size();
    std::vector<const Session *> table;
    table.reserve(m_sortedStatic.size() + liveCount);
    std::size_t live = 0;
    for (const Session *s : m_sortedStatic) {
        // Merges by spid: static 1 and 5 with live 51 give 1, 5, 51.
        while (live < liveCount && (*storage)[live].spid < s->spid)
            table.push_back(&(*storage)[live++]);
        if (!m_killed.isEmpty() && m_killed.contains(s->spid))
            continue;
        if (freeing && freedLocked(*s)) {
            Session copy = *s;
            copy.blocked = 0;
            copy.status = QStringLiteral("sleeping");
            fillWait(&copy, true, true, true);
            storage->push_back(std::move(copy));
            // The reserve above keeps this pointer, and the earlier ones into storage, valid.
            table.push_back(&storage->back());
        } else {
            table.push_back(s);
        }
    }
    // Live spids above every scenario spid come last.
    while (live < liveCount)
        table.push_back(&(*storage)[live++]);
    return table;
}

// Ignores includeConnections; the result is empty when the spid has no live connection.
std::vector<const Session *> Catalogue::ownRows(int spid, std::vector<Session> *storage) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    storage->clear();
    const auto it = m_live.find(spid);
    if (it != m_live.end())
        storage->push_back(it->second);
    std::vector<const Session *> table;
    for (const Session &s : *storage)
        table.push_back(&s);
    return table;
}

} // namespace standin
