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
    enum Kind { Facts, Names, Locks, SystemHealth, OldestTransaction, Plans, VersionStore, Escalation, RedoLag };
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
    // The current statement's list: "not in (null)" is unknown for every session, so the
    // CASE falls to its ELSE and every running session's statement is returned.
    bool currentForAll = false;
    std::vector<qint64> currentIds;
    // The connection row joined: by net_transport <> 'Session' (no row for a MARS
    // connection) or by parent_connection_id is null.
    bool connectionByTransport = false;
    // How the text decides to read sys.dm_exec_input_buffer: by major version 13 and
    // later, or also from 2014 SP2 (the product version's build).
    enum InputBufferGuard { NoInputBuffer, FromMajor13, From2014Sp2 };
    InputBufferGuard inputBufferGuard = NoInputBuffer;
    // The guard tests the engine edition first (true on both cloud editions).
    bool guardKnowsEdition = false;
    // The databases' rows in a result of their own, inside TRY...CATCH.
    bool databasesApart = false;
    // Names: one lookup per database, in the batch's order.
    struct Lookup
    {
        int databaseId = 0;
        std::vector<Key> keys;
        std::set<std::pair<qint64, qint64>> guardedPages; // read through sys.dm_db_page_info
    };
    std::vector<Lookup> lookups;
    // SystemHealth: the cursor the read starts after (none: every file), and whether the
    // text reads timestamp_utc only from SQL Server 2017 on.
    QString fromFile;
    qint64 fromOffset = -1;
    bool newestFileFirst = false; // without a cursor: only the file being written
    bool timestampByVersion = false;
    // Locks
    qint64 spid = 0;
    int top = 0;
    // OldestTransaction: whether DATEDIFF_BIG is named only from SQL Server 2016 on, and
    // whether the transactions of system sessions are left out.
    bool datediffBigByVersion = false;
    bool userSessionsOnly = false;
    // Plans (spid): whether the live plan is asked for only where the server's edition
    // and build say so, and whether an oversized plan is left on the server.
    bool liveByBuild = false;
    bool sizeCapped = false;
    // Whether an autocommit statement's transaction (a session with no open transaction
    // but a running request, "transaction_begin" in its facts) is left out.
    bool openUserTransactionsOnly = false;
    // VersionStore: whether the space view is named only where the server has it.
    bool spaceByVersion = false;
    // Escalation: the (database, object) pairs asked about, in the batch's order.
    std::vector<std::pair<int, qint64>> objects;
    // RedoLag: the databases asked about.
    std::vector<qint64> databaseIdsAsked;
};

[[nodiscard]] std::optional<ToolRead> recogniseToolRead(const QString &batch);

} // namespace standin
