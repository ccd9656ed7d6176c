/*
 * Reads a scenario's "server" object into a ServerModel: version and edition, options, a catalog
 * of tables and indexes per database, and facts per session. Session facts are keyed by spid and
 * matched to the ecid-0 rows that readSession produced, so those rows must exist before this runs.
 * A "waits_on" fact rewrites that session row's wait resource and wait type and appends lock rows
 * to model->locks. Those rows use the table and index ids of the catalog, which is why databases
 * are read before sessions. database() and session() return pointers into the maps, or null for an
 * unknown id.
 */
#include "servermodel.h"

#include "scenario.h"
#include "scenariokeys.h"

#include <algorithm>

namespace standin {

using namespace scenariokeys;

// Returns a pointer into the std::map, which stays valid while that entry is not erased.
const DatabaseModel *ServerModel::database(int id) const
{
    const auto it = databases.find(id);
    return it == databases.end() ? nullptr : &it->second;
}

const SessionModel *ServerModel::session(int spid) const
{
    const auto it = sessions.find(spid);
    return it == sessions.end() ? nullptr : &it->second;
}

// Builds the text of error 229 with `name` as the object.
QString ServerModel::selectDenied(const QString &name)
{
    return QStringLiteral("The SELECT permission was denied on the object '%1', database 'mssqlsystemresource', schema 'sys'.")
        .arg(name);
}

namespace {

// Unlike the session reader's date helper, this one has no fallback: the key must be present and
// must parse.
SqlDateTime dateTime(const QJsonObject &o, const QString &path, const char *key)
{
    QString text;
    required(o, path, key, &text);
    SqlDateTime t;
    if (!parseSqlDateTime(text, &t))
        fail(keyPath(path, QLatin1String(key)), QStringLiteral("expected \"YYYY-MM-DD HH:MM:SS.mmm\""));
    return t;
}

// Tables and their indexes are kept in file order. That order decides which index applyWait picks
// when several match. Counters are capped at 2^40 and must not be negative.
DatabaseModel readDatabase(const QJsonObject &o, const QString &path)
{
    checkKeys(o, path, {"state", "collation", "read_committed_snapshot", "allow_snapshot_isolation", "version_store_kb",
                        "availability_group", "catalog_locked", "access_denied", "tables", "freed_pages"});
    DatabaseModel d;
    optional(o, path, "state", &d.state);
    optional(o, path, "collation", &d.collation);
    optional(o, path, "read_committed_snapshot", &d.readCommittedSnapshot);
    optional(o, path, "allow_snapshot_isolation", &d.allowSnapshotIsolation);
    optional(o, path, "version_store_kb", &d.versionStoreKb, 0, INT64_C(1) << 40);
    QJsonObject ag;
    // The mere presence of availability_group marks the database as a secondary replica. An empty
    // object gives a replica with zero queue and zero lag.
    if (optional(o, path, "availability_group", &ag)) {
        const QString agPath = keyPath(path, "availability_group");
        checkKeys(ag, agPath, {"redo_queue_kb", "lag_seconds"});
        DatabaseModel::Replica replica;
        optional(ag, agPath, "redo_queue_kb", &replica.redoQueueKb, 0, INT64_C(1) << 40);
        optional(ag, agPath, "lag_seconds", &replica.lagSeconds, 0, INT64_C(1) << 31);
        d.replica = replica;
    }
    optional(o, path, "catalog_locked", &d.catalogLocked);
    optional(o, path, "access_denied", &d.accessDenied);
    QJsonArray tables;
    optional(o, path, "tables", &tables);
    for (int i = 0; i < tables.size(); ++i) {
        const QString tpath = keyPath(path, QStringLiteral("tables[%1]").arg(i));
        const QJsonObject t = as<QJsonObject>(tables.at(i), tpath);
        checkKeys(t, tpath, {"object_id", "schema", "name", "indexes", "lock_escalation", "lock_promotion_attempts",
                             "lock_promotions"});
        TableModel table;
        // object_id must be in 1..INT32_MAX and name is required. schema keeps TableModel's "dbo"
        // unless given.
        required(t, tpath, "object_id", &table.objectId, 1, INT32_MAX);
        optional(t, tpath, "schema", &table.schema);
        required(t, tpath, "name", &table.name);
        optional(t, tpath, "lock_escalation", &table.lockEscalation);
        optional(t, tpath, "lock_promotion_attempts", &table.lockPromotionAttempts, 0, INT64_C(1) << 40);
        optional(t, tpath, "lock_promotions", &table.lockPromotions, 0, INT64_C(1) << 40);
        QJsonArray indexes;
        optional(t, tpath, "indexes", &indexes);
        for (int j = 0; j < indexes.size(); ++j) {
            const QString ipath = keyPath(tpath, QStringLiteral("indexes[%1]").arg(j));
            const QJsonObject x = as<QJsonObject>(indexes.at(j), ipath);
            checkKeys(x, ipath, {"index_id", "name", "hobt_id", "file", "first_page"});
            IndexModel index;
            // index_id may be 0, for a heap. hobt_id is required and must be positive, since lock
            // resources are built from it.
            required(x, ipath, "index_id", &index.indexId, 0, 1000000);
            optional(x, ipath, "name", &index.name);
            required(x, ipath, "hobt_id", &index.hobtId, 1, INT64_C(1) << 62);
            optional(x, ipath, "file", &index.file, 1, 32767);
            optional(x, ipath, "first_page", &index.firstPage, 0, INT32_MAX);
            table.indexes.push_back(index);
        }
        d.tables.push_back(table);
    }
    QJsonArray freed;
    optional(o, path, "freed_pages", &freed);
    // Each entry must be a string. Repeated pages collapse into one entry of the set.
    for (int i = 0; i < freed.size(); ++i)
        d.freedPages.insert(as<QString>(freed.at(i), keyPath(path, QStringLiteral("freed_pages[%1]").arg(i))));
    return d;
}

// The schema is the text before the first dot, and "dbo" when there is no dot. The name is the
// text after the last dot. So "sales.orders" gives (sales, orders), "orders" gives (dbo, orders)
// and "a.b.c" gives (a, c). The first table that matches is returned.
const TableModel *findTable(const DatabaseModel &d, const QString &qualified)
{
    const QString schema = qualified.contains(QLatin1Char('.')) ? qualified.section(QLatin1Char('.'), 0, 0)
                                                                 : QStringLiteral("dbo");
    const QString name = qualified.section(QLatin1Char('.'), -1);
    for (const TableModel &t : d.tables) {
        if (t.schema == schema && t.name == name)
            return &t;
    }
    return nullptr;
}

// A lock's wait resource as the server spells it, the lock's resource type and entity.
void applyWait(const QJsonObject &o, const QString &path, const ServerModel &model, Session *s,
               std::vector<LockRow> *locks)
{
    checkKeys(o, path, {"database", "table", "index", "resource", "mode", "name", "page", "compile"});
    // The database defaults to the waiting session's own dbid. The resource defaults to KEY and
    // the mode to X.
    int db = s->dbid;
    optional(o, path, "database", &db, 0, 32767);
    QString kind = QStringLiteral("KEY");
    optional(o, path, "resource", &kind);
    QString mode = QStringLiteral("X");
    optional(o, path, "mode", &mode);
    QString page;
    optional(o, path, "page", &page);
    bool compile = false;
    optional(o, path, "compile", &compile);
    const DatabaseModel *d = model.database(db);
    const TableModel *table = nullptr;
    const IndexModel *index = nullptr;
    QString tableName;
    // An unknown database or table fails at "table". Without a table, index stays null and only
    // the page or name forms below can be built.
    if (optional(o, path, "table", &tableName)) {
        table = d ? findTable(*d, tableName) : nullptr;
        if (!table)
            fail(keyPath(path, "table"), QStringLiteral("no table '%1' in database %2's catalog").arg(tableName).arg(db));
        QString indexName;
        optional(o, path, "index", &indexName);
        // The loop keeps the last match. With no index name, that is the last index with id 0 or
        // 1, a heap or a clustered index; with a name, the last index of that name. If nothing
        // matches, the first index is used.
        for (const IndexModel &i : table->indexes) {
            if (indexName.isEmpty() ? i.indexId <= 1 : i.name == indexName)
                index = &i;
        }
        if (!index && !table->indexes.empty())
            index = &table->indexes.front();
    }
    // An explicit page wins. Otherwise the page is the chosen index's "file:first_page", and "1:1"
    // when there is no index.
    const QString pagePart = !page.isEmpty() ? page
                             : index         ? QStringLiteral("%1:%2").arg(index->file).arg(index->firstPage)
                                             : QStringLiteral("1:1");
    // The hash is hobt_id (0 without an index) times a fixed multiplier plus the spid, wrapping
    // modulo 2^64. It is written in hex, cut to its last 12 digits and zero-padded to 12. For
    // example, spid 53 with no index gives 53 = 0x35, so "(000000000035)". The same index and spid
    // always give the same hash.
    const QString hash = QStringLiteral("(%1)").arg(
        QString::number(quint64(index ? index->hobtId : 0) * 2654435761ull + quint64(s->spid), 16).right(12).rightJustified(12, QLatin1Char('0')));
    LockRow lock;
    lock.databaseId = db;
    lock.mode = mode;
    QString resource;
    // Both KEY and XACT need an index. XACT prefixes a transaction part: spid 53 in database 5
    // gives "XACT: 5:70053:0 KEY: 5:<hobt> (<hash>)". Both record a KEY lock on the hobt.
    if (kind == QLatin1String("KEY") || kind == QLatin1String("XACT")) {
        if (!index)
            fail(keyPath(path, "table"), QStringLiteral("a key needs a table with an index"));
        resource = QStringLiteral("KEY: %1:%2 %3").arg(db).arg(index->hobtId).arg(hash);
        if (kind == QLatin1String("XACT"))
            resource = QStringLiteral("XACT: %1:%2:0 ").arg(db).arg(70000 + s->spid) + resource;
        lock.type = QStringLiteral("KEY");
        lock.entity = index->hobtId;
    } else if (kind == QLatin1String("RID") || kind == QLatin1String("PAGE")) {
        resource = QStringLiteral("%1: %2:%3").arg(kind).arg(db).arg(pagePart);
        if (kind == QLatin1String("RID"))
            resource += QStringLiteral(":0");
        lock.type = kind;
        lock.entity = index ? index->hobtId : 0;
    } else if (kind == QLatin1String("OBJECT") || kind == QLatin1String("TAB")) {
        if (!table)
            fail(keyPath(path, "table"), QStringLiteral("an object lock needs a table"));
        resource = kind == QLatin1String("TAB") ? QStringLiteral("TAB: %1:%2:%3").arg(db).arg(table->objectId).arg(index ? index->indexId : 0)
                                                : QStringLiteral("OBJECT: %1:%2:0").arg(db).arg(table->objectId);
        lock.type = QStringLiteral("OBJECT");
        lock.entity = table->objectId;
    } else if (kind == QLatin1String("APPLICATION")) {
        // An application lock needs a name and mixes in the same hash. Its entity stays 0.
        QString name;
        required(o, path, "name", &name);
        resource = QStringLiteral("APPLICATION: %1:0:[%2]:%3").arg(db).arg(name, hash);
        lock.type = kind;
    } else if (kind == QLatin1String("LATCH")) {
        // A latch wait names only "db:file:page". Its lock type stays empty, so the return below
        // adds no lock rows for it.
        resource = QStringLiteral("%1:%2").arg(db).arg(pagePart);
    } else {
        fail(keyPath(path, "resource"), QStringLiteral("expected KEY, XACT, RID, PAGE, OBJECT, TAB, APPLICATION or LATCH"));
    }
    if (compile)
        resource += QStringLiteral(" [COMPILE]");
    s->waitresource = resource;
    // A latch waits as PAGELATCH_UP. Every lock waits as LCK_M_ plus its mode, so mode U gives
    // LCK_M_U.
    s->lastwaittype = kind == QLatin1String("LATCH") ? QStringLiteral("PAGELATCH_UP") : QStringLiteral("LCK_M_") + mode;
    if (lock.type.isEmpty())
        return;
    lock.spid = s->spid;
    // The waiting session gets a WAIT row. When it is blocked by another spid, the blocker gets a
    // GRANT X row on the same resource. For a row or page resource of a table, the blocker also
    // gets an IX lock on the table's object.
    lock.status = QStringLiteral("WAIT");
    locks->push_back(lock);
    if (s->blocked > 0 && s->blocked != s->spid) {
        LockRow held = lock;
        held.spid = s->blocked;
        held.mode = QStringLiteral("X");
        held.status = QStringLiteral("GRANT");
        locks->push_back(held);
        if (table && lock.type != QLatin1String("OBJECT")) {
            held.type = QStringLiteral("OBJECT");
            held.entity = table->objectId;
            held.mode = QStringLiteral("IX");
            locks->push_back(held);
        }
    }
}

} // namespace

// Denied views, scalar settings and the clock come first. Then the databases, so that session
// facts read afterwards can resolve their "waits_on" tables and indexes.
void readServerModel(const QJsonObject &o, std::vector<Session> *sessions, ServerModel *model)
{
    const QString path = QStringLiteral("server");
    checkKeys(o, path, {"version", "build", "engine_edition", "databases_locked", "now", "databases", "sessions",
                        "lightweight_profiling", "last_query_plan_stats", "denied_views"});
    QJsonArray denied;
    optional(o, path, "denied_views", &denied);
    for (int i = 0; i < denied.size(); ++i)
        model->deniedViews.insert(as<QString>(denied.at(i), keyPath(path, QStringLiteral("denied_views[%1]").arg(i))));
    optional(o, path, "version", &model->majorVersion, 11, 17);
    optional(o, path, "build", &model->build, 0, 99999);
    optional(o, path, "engine_edition", &model->engineEdition, 1, 12);
    optional(o, path, "databases_locked", &model->databasesLocked);
    // lightweight_profiling is set only when the key is present, so an absent key stays unset
    // rather than becoming false.
    if (o.contains(QLatin1String("lightweight_profiling"))) {
        bool on = false;
        optional(o, path, "lightweight_profiling", &on);
        model->lightweightProfiling = on;
    }
    optional(o, path, "last_query_plan_stats", &model->lastQueryPlanStats);
    if (o.contains(QLatin1String("now")))
        model->now = dateTime(o, path, "now");
    QJsonObject databases;
    optional(o, path, "databases", &databases);
    // Every key of "databases" must be an integer database id. Its value must be an object, which
    // readDatabase checks in full.
    for (auto it = databases.begin(); it != databases.end(); ++it) {
        const QString dpath = keyPath(keyPath(path, "databases"), it.key());
        bool ok = false;
        const int id = it.key().toInt(&ok);
        if (!ok)
            fail(dpath, QStringLiteral("the key must be a database id"));
        model->databases[id] = readDatabase(as<QJsonObject>(it.value(), dpath), dpath);
    }
    QJsonObject facts;
    optional(o, path, "sessions", &facts);
    // Each fact's key is a spid that must name a session's own row (ecid 0); thread rows are never
    // matched. A key that is not a number becomes spid 0 and so fails as "no session".
    for (auto it = facts.begin(); it != facts.end(); ++it) {
        const QString spath = keyPath(keyPath(path, "sessions"), it.key());
        const int spid = it.key().toInt();
        auto session = std::find_if(sessions->begin(), sessions->end(),
                                    [&](const Session &s) { return s.spid == spid && s.ecid == 0; });
        if (session == sessions->end())
            fail(spath, QStringLiteral("no session %1").arg(it.key()));
        const QJsonObject f = as<QJsonObject>(it.value(), spath);
        checkKeys(f, spath, {"isolation", "last_request_end", "transaction_begin", "implicit_transaction", "command",
                             "percent_complete", "estimated_ms_left", "current_statement", "extra_locks", "waits_on", "mars", "most_recent_sql", "plan"});
        SessionModel m;
        optional(f, spath, "isolation", &m.isolation, 0, 5);
        if (f.contains(QLatin1String("last_request_end")))
            m.lastRequestEnd = dateTime(f, spath, "last_request_end");
        if (f.contains(QLatin1String("transaction_begin")))
            m.transactionBegin = dateTime(f, spath, "transaction_begin");
        optional(f, spath, "implicit_transaction", &m.implicitTransaction);
        optional(f, spath, "command", &m.command);
        optional(f, spath, "percent_complete", &m.percentComplete, 0, 100);
        optional(f, spath, "estimated_ms_left", &m.msLeft, 0, INT64_C(1) << 40);
        optional(f, spath, "current_statement", &m.currentStatement);
        optional(f, spath, "extra_locks", &m.extraLocks, 0, 1000000);
        optional(f, spath, "mars", &m.mars);
        optional(f, spath, "most_recent_sql", &m.mostRecentSql);
        optional(f, spath, "plan", &m.plan);
        QJsonObject wait;
        if (optional(f, spath, "waits_on", &wait))
            applyWait(wait, keyPath(spath, "waits_on"), *model, &*session, &model->locks);
        model->sessions[spid] = m;
    }
}

} // namespace standin
