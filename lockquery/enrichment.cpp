#include "enrichment.h"

#include "enrichnames.h"
#include "enrichrows.h"
#include "enrichsql.h"
#include "sqltext.h"

#include <QSet>

#include <algorithm>

namespace {

qint64 loginKey(const QDateTime &t)
{
    return t.isValid() ? t.toMSecsSinceEpoch() : std::numeric_limits<qint64>::min();
}

QString databaseLabel(const Enrichment &e, qint64 id)
{
    const DatabaseFacts *d = e.database(id);
    return d && !d->name.isEmpty() ? d->name : QStringLiteral("库 %1").arg(id);
}

QString pageText(const WaitResource &r)
{
    return QStringLiteral("%1:%2").arg(r.fileId).arg(r.pageId);
}

} // namespace

QString LockedObject::display() const
{
    QString text = database;
    if (!name.isEmpty()) {
        text += QLatin1Char('.') + (schema.isEmpty() ? QString() : schema + QLatin1Char('.')) + name;
        if (!index.isEmpty())
            text += QStringLiteral(" (%1)").arg(index);
    }
    for (const QString &part : {granularity, detail}) {
        if (!part.isEmpty())
            text += (text.isEmpty() ? QString() : QStringLiteral(" ")) + part;
    }
    if (!unresolved.isEmpty())
        text += (text.isEmpty() ? QString() : QStringLiteral("：")) + unresolved;
    return text;
}

const SessionFacts *Enrichment::session(qint64 spid, const QDateTime &loginTime) const
{
    const auto it = sessions.constFind(qMakePair(spid, loginKey(loginTime)));
    return it == sessions.constEnd() ? nullptr : &*it;
}

const LockedObject *Enrichment::object(const QString &waitResource) const
{
    const auto it = objects.constFind(waitResource.trimmed());
    return it == objects.constEnd() ? nullptr : &*it;
}

const DatabaseFacts *Enrichment::database(qint64 id) const
{
    const auto it = databases.constFind(id);
    return it == databases.constEnd() ? nullptr : &*it;
}

Enrichment readEnrichment(Connection &cn, const QVector<EnrichTarget> &targets,
                          const QHash<qint64, QString> &knownDatabases)
{
    Enrichment e;
    e.attempted = true;
    QVector<qint64> spids;
    QVector<qint64> textIds;
    QSet<qint64> dbSet;
    QHash<QString, WaitResource> resources;
    for (const EnrichTarget &t : targets) {
        spids << t.spid;
        if (t.withStatement)
            textIds << t.spid;
        const QString text = t.waitResource.trimmed();
        if (text.isEmpty() || resources.contains(text))
            continue;
        const WaitResource r = WaitResource::parse(text);
        if (r.kind == WaitResource::None)
            continue;
        resources.insert(text, r);
        if (r.databaseId >= 0)
            dbSet.insert(r.databaseId);
    }
    QVector<qint64> dbs(dbSet.begin(), dbSet.end());
    std::sort(dbs.begin(), dbs.end());
    std::sort(spids.begin(), spids.end());
    spids.erase(std::unique(spids.begin(), spids.end()), spids.end());
    std::sort(textIds.begin(), textIds.end());
    textIds.erase(std::unique(textIds.begin(), textIds.end()), textIds.end());

    QVector<RowData> facts;
    bool databasesRead = false;
    if (Outcome error = runResults(cn, Sql::Enrich::factsBatch(spids, dbs, textIds), &facts, &e.batches)) {
        e.failures << QStringLiteral("会话与数据库信息读取失败（%1）").arg(failureReason(*error));
    } else {
        for (const RowData &data : std::as_const(facts)) {
            const EnrichRows rows(data);
            for (int r = 0; r < rows.count(); ++r) {
                const QString kind = rows.text(r, "row_kind");
                if (kind == QLatin1String("E")) {
                    e.failures << QStringLiteral("数据库信息读取失败（%1）")
                                      .arg(failureReason(Error{QString(), rows.text(r, "name"), int(rows.number(r, "id"))}));
                    continue;
                }
                e.majorVersion = int(rows.number(r, "major_version"));
                e.serverNow = rows.value(r, "server_now").toDateTime();
                if (kind == QLatin1String("D")) {
                    databasesRead = true;
                    DatabaseFacts d;
                    d.id = rows.number(r, "id");
                    d.name = rows.text(r, "name");
                    d.state = rows.text(r, "state_desc");
                    d.collation = rows.text(r, "collation_name");
                    d.readCommittedSnapshot = rows.number(r, "is_read_committed_snapshot_on") != 0;
                    e.databases.insert(d.id, d);
                    continue;
                }
                SessionFacts s;
                s.spid = rows.number(r, "id");
                s.loginTime = rows.value(r, "login_time").toDateTime();
                s.status = rows.text(r, "status");
                s.openTransactions = int(rows.number(r, "open_transaction_count"));
                s.isolation = int(rows.number(r, "transaction_isolation_level", -1));
                s.userProcess = rows.number(r, "is_user_process", 1) != 0;
                s.databaseId = rows.number(r, "database_id");
                s.lastRequestEnd = rows.value(r, "last_request_end_time").toDateTime();
                s.transactionBegin = rows.value(r, "transaction_begin").toDateTime();
                s.implicitTransaction = rows.number(r, "implicit_transactions") > 0;
                s.command = rows.text(r, "command");
                s.percentComplete = rows.value(r, "percent_complete").toDouble();
                s.msLeft = rows.number(r, "estimated_completion_time");
                s.currentStatement = rows.value(r, "current_statement").toString();
                s.statementFull = rows.value(r, "statement_full").toString();
                e.sessions.insert(qMakePair(s.spid, loginKey(s.loginTime)), s);
            }
        }
        // The databases' result came (possibly with no rows): a database missing from it
        // is one the login cannot see.
        databasesRead = databasesRead || std::any_of(facts.begin(), facts.end(), [](const RowData &d) {
            return d.rowCount == 0 && std::any_of(d.fields.begin(), d.fields.end(), [](const Field &f) {
                return f.name == QLatin1String("state_desc");
            });
        });
    }

    // What can be named without a lookup, and the lookups each database needs.
    QMap<qint64, QVector<Sql::Enrich::Key>> lookups;
    QHash<qint64, QString> skipped; // database → why it is not read
    for (auto it = resources.cbegin(); it != resources.cend(); ++it) {
        const WaitResource &r = *it;
        LockedObject o;
        o.granularity = r.granularity();
        if (r.kind == WaitResource::Unsupported) {
            o.unresolved = QStringLiteral("不支持的格式");
            e.objects.insert(it.key(), o);
            continue;
        }
        o.database = databaseLabel(e, r.databaseId);
        if (r.kind == WaitResource::Application)
            o.detail = QStringLiteral("[%1]").arg(r.name);
        else if (r.kind == WaitResource::Metadata)
            o.detail = r.detail;
        else if (r.kind == WaitResource::PageLatch && !r.needsPageInfo())
            o.detail = QStringLiteral("%1 %2").arg(WaitResource::mapName(WaitResource::allocationMap(r.pageId)), pageText(r));
        else if (r.kind == WaitResource::Rid || r.kind == WaitResource::Page || r.kind == WaitResource::PageLatch)
            o.detail = pageText(r);
        if (r.compile)
            o.detail = (o.detail + QStringLiteral(" 编译")).trimmed();
        const std::optional<Sql::Enrich::Key> key = nameKeyOf(r);
        if (!key) {
            e.objects.insert(it.key(), o);
            continue;
        }
        const DatabaseFacts *d = e.database(r.databaseId);
        if (databasesRead && !d && knownDatabases.contains(r.databaseId)) {
            o.database = knownDatabases.value(r.databaseId);
            o.unresolved = QStringLiteral("数据库不可见（可能脱机或无权限）");
        } else if (databasesRead && !d) {
            o.unresolved = QStringLiteral("数据库不存在");
        }
        else if (d && d->state.compare(QLatin1String("ONLINE"), Qt::CaseInsensitive) != 0)
            o.unresolved = QStringLiteral("数据库不在线（%1）").arg(d->state);
        // sys.dm_db_page_info: SQL Server 2019 on, and both cloud editions (version 12).
        else if (key->kind == 'P' && e.majorVersion < 15 && cn.engineEdition() != Sql::AzureSqlDatabase
                 && cn.engineEdition() != Sql::ManagedInstance)
            o.unresolved = QStringLiteral("此版本不能按页解析");
        if (!o.unresolved.isEmpty()) {
            if (o.unresolved.startsWith(QStringLiteral("数据库")))
                skipped.insert(r.databaseId, o.unresolved);
            e.objects.insert(it.key(), o);
            continue;
        }
        QVector<Sql::Enrich::Key> &keys = lookups[r.databaseId];
        if (std::none_of(keys.begin(), keys.end(), [&](const Sql::Enrich::Key &k) {
                return k.kind == key->kind && k.id1 == key->id1 && k.id2 == key->id2;
            }))
            keys << *key;
        e.objects.insert(it.key(), o);
    }

    QHash<qint64, QString> lookupFailures;
    const QHash<qint64, QHash<NameKey, NamedObject>> names = readNames(cn, lookups, &e.batches, &lookupFailures);
    for (auto it = lookupFailures.cbegin(); it != lookupFailures.cend(); ++it)
        e.failures << QStringLiteral("%1 的对象名读取失败（%2）").arg(databaseLabel(e, it.key()), *it);
    for (auto it = e.objects.begin(); it != e.objects.end(); ++it) {
        const WaitResource &r = resources[it.key()];
        const std::optional<Sql::Enrich::Key> key = nameKeyOf(r);
        if (!lookups.contains(r.databaseId) || !key || !it->unresolved.isEmpty())
            continue;
        const NamedObject n = names.value(r.databaseId)
                            .value(nameKey(key->kind, key->id1, key->id2),
                                   NamedObject{QString(), QString(), QString(), QString(), QStringLiteral("无权限或对象已删除")});
        if (!n.database.isEmpty())
            it->database = n.database;
        it->schema = n.schema;
        it->name = n.object;
        it->index = n.index;
        it->unresolved = n.unresolved;
        if (!n.object.isEmpty() && key->kind == 'P')
            it->detail.clear();
    }
    for (auto it = skipped.cbegin(); it != skipped.cend(); ++it)
        e.failures << QStringLiteral("%1：%2").arg(databaseLabel(e, it.key()), *it);
    return e;
}

SessionLocks readSessionLocks(Connection &cn, qint64 spid, int majorVersion,
                              const QHash<qint64, QString> &databaseNames)
{
    Q_UNUSED(majorVersion);
    SessionLocks result;
    RowData data;
    int batches = 0;
    if (Outcome error = runRows(cn, Sql::Enrich::sessionLocksBatch(spid, SessionLockCap), &data, &batches)) {
        result.error = error;
        return result;
    }
    const EnrichRows rows(data);
    result.rowsRead = std::min(rows.count(), SessionLockCap);
    result.cut = rows.count() > SessionLockCap;

    struct Tally
    {
        qint64 db;
        QString type;
        qint64 entity;
        QString mode;
        QString status;
        int count;
    };
    QVector<Tally> tallies;
    QHash<QString, int> at;
    QMap<qint64, QVector<Sql::Enrich::Key>> lookups;
    for (int r = 0; r < result.rowsRead; ++r) {
        Tally t{rows.number(r, "resource_database_id"), rows.text(r, "resource_type"),
                rows.number(r, "resource_associated_entity_id"), rows.text(r, "request_mode"),
                rows.text(r, "request_status"), 1};
        const bool byHobt = t.type == QLatin1String("KEY") || t.type == QLatin1String("PAGE")
                            || t.type == QLatin1String("RID") || t.type == QLatin1String("HOBT");
        const bool byObject = t.type == QLatin1String("OBJECT");
        if (!byHobt && !byObject)
            t.entity = 0;
        const QString key = QStringLiteral("%1|%2|%3|%4|%5").arg(t.db).arg(t.type).arg(t.entity).arg(t.mode, t.status);
        if (const auto it = at.constFind(key); it != at.constEnd()) {
            ++tallies[*it].count;
            continue;
        }
        at.insert(key, tallies.size());
        tallies << t;
        if (t.entity != 0) {
            const Sql::Enrich::Key k{byHobt ? 'H' : 'O', t.entity, byHobt ? 0 : -1};
            QVector<Sql::Enrich::Key> &keys = lookups[t.db];
            if (std::none_of(keys.begin(), keys.end(),
                             [&](const Sql::Enrich::Key &o) { return o.kind == k.kind && o.id1 == k.id1; }))
                keys << k;
        }
    }
    QHash<qint64, QString> failures;
    const QHash<qint64, QHash<NameKey, NamedObject>> names = readNames(cn, lookups, &batches, &failures);
    for (const Tally &t : std::as_const(tallies)) {
        LockGroup g;
        g.database = databaseNames.value(t.db, QStringLiteral("库 %1").arg(t.db));
        g.resourceType = t.type;
        g.mode = t.mode;
        g.status = t.status;
        g.count = t.count;
        if (t.entity != 0) {
            const bool byObject = t.type == QLatin1String("OBJECT");
            const NamedObject n = names.value(t.db).value(nameKey(byObject ? 'O' : 'H', t.entity, byObject ? -1 : 0));
            if (!n.database.isEmpty())
                g.database = n.database;
            g.object = n.object.isEmpty() ? (n.unresolved.isEmpty() ? QString::number(t.entity) : n.unresolved)
                                          : (n.schema.isEmpty() ? QString() : n.schema + QLatin1Char('.')) + n.object
                                                + (n.index.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(n.index));
        }
        result.groups << g;
    }
    std::sort(result.groups.begin(), result.groups.end(), [](const LockGroup &a, const LockGroup &b) {
        return std::tie(a.database, a.object, a.mode) < std::tie(b.database, b.object, b.mode);
    });
    return result;
}
