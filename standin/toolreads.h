#pragma once

#include <QString>

#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace standin {

// The tool's own enrichment reads, recognised by their exact text: each is a batch that
// sets LOCK_TIMEOUT, DEADLOCK_PRIORITY LOW and READ UNCOMMITTED, runs one read and puts
// the defaults back. What varies (ids, the keys to name) is taken out of the text.
struct ToolRead
{
    enum Kind { Facts, Names, Locks };
    struct Key
    {
        char kind = 'H';
        qint64 id1 = 0;
        qint64 id2 = 0;
    };
    Kind kind = Facts;
    int lockTimeoutMs = -1;
    // Facts
    std::vector<qint64> sessionIds;
    std::vector<qint64> databaseIds;
    std::vector<qint64> textIds; // sessions whose statements are asked for
    // Names
    int databaseId = 0;
    std::vector<Key> keys;
    std::set<std::pair<qint64, qint64>> guardedPages; // read through sys.dm_db_page_info
    // Locks
    qint64 spid = 0;
    int top = 0;
};

[[nodiscard]] std::optional<ToolRead> recogniseToolRead(const QString &batch);

} // namespace standin
