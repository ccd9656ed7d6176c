#include "catalogue.h"

#include <algorithm>

namespace standin {

Catalogue::Catalogue(Scenario scenario) : m_scenario(std::move(scenario))
{
    m_procedures = m_scenario.procedures;
    for (const Session &s : m_scenario.sessions) {
        m_staticSpids.insert(s.spid);
        m_sortedStatic.push_back(&s);
    }
    std::stable_sort(m_sortedStatic.begin(), m_sortedStatic.end(),
                     [](const Session *a, const Session *b) { return a->spid < b->spid; });
}

bool Catalogue::sameName(const QString &a, const QString &b) const
{
    return a.compare(b, collation().caseSensitive ? Qt::CaseSensitive : Qt::CaseInsensitive) == 0;
}

std::optional<Procedure> Catalogue::procedure(const QString &name) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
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
    m_procedures[name] = procedure;
    return true;
}

int Catalogue::addConnection(Session session)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int spid = 51;
    while (m_staticSpids.contains(spid) || m_live.count(spid) > 0)
        ++spid;
    session.spid = spid;
    m_live[spid] = std::move(session);
    m_killed.remove(spid);
    return spid;
}

void Catalogue::setLastBatch(int spid, const QString &text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_live.find(spid);
    if (it != m_live.end()) {
        it->second.inputbuffer = text;
        it->second.lastBatch = currentSqlDateTime();
    }
}

void Catalogue::removeConnection(int spid)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_live.erase(spid);
}

void Catalogue::kill(int spid)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_staticSpids.contains(spid))
        m_killed.insert(spid);
    m_live.erase(spid);
}

std::vector<const Session *> Catalogue::processTable(std::vector<Session> *storage) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    storage->clear();
    if (m_scenario.includeConnections) {
        storage->reserve(m_live.size());
        for (const auto &entry : m_live)
            storage->push_back(entry.second);
    }
    std::vector<const Session *> table;
    table.reserve(m_sortedStatic.size() + storage->size());
    auto live = storage->cbegin();
    for (const Session *s : m_sortedStatic) {
        while (live != storage->cend() && live->spid < s->spid)
            table.push_back(&*live++);
        if (m_killed.isEmpty() || !m_killed.contains(s->spid))
            table.push_back(s);
    }
    while (live != storage->cend())
        table.push_back(&*live++);
    return table;
}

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
