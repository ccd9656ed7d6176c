#include "catalogue.h"

#include <algorithm>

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
    if (it != m_live.end())
        it->second.inputbuffer = text;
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

std::vector<LockInfoRow> computeLockInfo(const std::vector<const Session *> &table, bool showIfNoLock)
{
    QSet<int> blockers;
    for (const Session *s : table) {
        if (s->blocked != 0)
            blockers.insert(s->blocked);
    }
    struct Keyed
    {
        int s1, s2;
        LockInfoRow row;
    };
    std::vector<Keyed> keyed;
    for (const Session *s : table) {
        if (s->blocked == 0 && blockers.contains(s->spid))
            keyed.push_back({s->spid, 0, {0, LockInfoRow::Head, s}});
        else if (s->blocked != 0)
            keyed.push_back({s->blocked, 1, {0, LockInfoRow::Victim, s}});
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed &a, const Keyed &b) {
        if (a.s1 != b.s1)
            return a.s1 < b.s1;
        if (a.s2 != b.s2)
            return a.s2 < b.s2;
        return a.row.session->spid < b.row.session->spid;
    });
    std::vector<LockInfoRow> rows;
    rows.reserve(keyed.empty() ? (showIfNoLock ? table.size() : 0) : keyed.size());
    for (const Keyed &k : keyed)
        rows.push_back(k.row);
    if (rows.empty() && showIfNoLock) {
        for (const Session *s : table)
            rows.push_back({0, LockInfoRow::Normal, s});
    }
    for (std::size_t i = 0; i < rows.size(); ++i)
        rows[i].id = int(i + 1);
    std::stable_sort(rows.begin(), rows.end(), [](const LockInfoRow &a, const LockInfoRow &b) {
        return a.session->spid < b.session->spid;
    });
    return rows;
}

QString flagText(LockInfoRow::Flag flag)
{
    switch (flag) {
    case LockInfoRow::Head: return QStringLiteral("死锁的进程");
    case LockInfoRow::Victim: return QStringLiteral("|_牺牲品_>");
    case LockInfoRow::Normal: break;
    }
    return QStringLiteral("正常的进程");
}

QString throughCodePage(const QString &text, int codePage)
{
    static const QString cp1252Extras = QStringLiteral("€‚ƒ„…†‡ˆ‰Š‹ŒŽ‘’“”•–—˜™š›œžŸ");
    QString out = text;
    for (QChar &c : out) {
        const char16_t u = c.unicode();
        if (u < 0x80)
            continue;
        bool kept;
        if (codePage == 936) {
            kept = (u >= 0x4E00 && u <= 0x9FA5) || (u >= 0x3000 && u <= 0x303F) || (u >= 0xFF01 && u <= 0xFF5E)
                   || (u >= 0x0391 && u <= 0x03C9) || (u >= 0x0410 && u <= 0x044F) || u == 0x00B7
                   || u == 0x00D7 || u == 0x00F7 || (u >= 0x2010 && u <= 0x203B);
        } else {
            kept = (u >= 0xA0 && u <= 0xFF) || cp1252Extras.contains(c);
        }
        if (!kept)
            c = QLatin1Char('?');
    }
    return out;
}
