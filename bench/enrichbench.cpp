#include "enrichbench.h"

#include "connection.h"
#include "enrichment.h"
#include "enrichsql.h"
#include "lockquery.h"
#include "resultset.h"
#include "dbsession.h"
#include "sessioncontext.h"
#include "waitresource.h"
#include "standinserver.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QMap>
#include <QSet>

namespace {

constexpr int Sessions = 10000;
constexpr int BlockedEvery = 10;

// Heads at spids 51, 61, …; each blocks the next session; the blocked ones wait on a key
// of database 5 + (their number modulo `databases`).
QByteArray scenario(const QString &password, int databases)
{
    QJsonArray sessions;
    QJsonObject facts;
    QJsonObject dbNames{{"1", "master"}, {"2", "tempdb"}};
    QJsonObject catalogs;
    for (int d = 0; d < databases; ++d) {
        const int id = 5 + d;
        dbNames.insert(QString::number(id), QStringLiteral("库%1").arg(id));
        catalogs.insert(QString::number(id),
                        QJsonObject{{"tables", QJsonArray{QJsonObject{
                                                   {"object_id", 1000 + id},
                                                   {"name", QStringLiteral("表%1").arg(id)},
                                                   {"indexes", QJsonArray{QJsonObject{{"index_id", 1},
                                                                                      {"name", "PK"},
                                                                                      {"hobt_id", 72057594040000000LL + id},
                                                                                      {"first_page", 80}}}}}}}});
    }
    for (int i = 0; i < Sessions; ++i) {
        const int spid = 51 + i;
        const bool blocked = i % BlockedEvery == 1;
        const int db = 5 + (i / BlockedEvery) % databases;
        sessions.append(QJsonObject{{"spid", spid},
                                    {"kpid", i % 30000},
                                    {"blocked", blocked ? spid - 1 : 0},
                                    {"dbid", db},
                                    {"loginame", "app"},
                                    {"open_tran", blocked ? 0 : 1},
                                    {"status", blocked ? "suspended" : "sleeping"},
                                    {"hostname", "H"},
                                    {"program_name", "bench"},
                                    {"inputbuffer", QStringLiteral("update 表 set 列 = %1 where 键 = %1").arg(i)}});
        if (blocked)
            facts.insert(QString::number(spid),
                         QJsonObject{{"waits_on", QJsonObject{{"database", db},
                                                              {"table", QStringLiteral("dbo.表%1").arg(db)}}}});
    }
    const QJsonObject root{{"logins", QJsonArray{QJsonObject{{"user", "sa"}, {"password", password}}}},
                           {"procedures", QJsonObject{{"p_lockinfo", "standard"}}},
                           {"include_connections", false},
                           {"dbcc_no_infomsgs", true},
                           {"databases", dbNames},
                           {"sessions", sessions},
                           {"server", QJsonObject{{"databases", catalogs}, {"sessions", facts}}}};
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

struct Timing
{
    double queryMs = 0;
    double enrichMs = 0;
    double factsMs = 0;
    double perDatabaseMs = 0; // the same lookups, one batch per database as before
    int batches = 0;
    int logged = 0;
    int named = 0;
};

bool measure(const BenchSetup &o, int databases, Timing *out)
{
    const QString path = QStringLiteral("%1/enrich-%2.json").arg(o.dir).arg(databases);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    f.write(scenario(o.password, databases));
    f.close();
    StandinServer standin;
    standin.setProgram(QString::fromStdString(o.standin));
    if (!standin.start(path))
        return false;
    std::vector<double> query, enrich, factsOnly, perDatabase;
    for (int r = 0; r < o.repeat; ++r) {
        Connection cn;
        Settings settings;
        settings.password = o.password;
        cn.setSettings(settings);
        ResultSet qry(&cn);
        QElapsedTimer t;
        t.start();
        if (runLockQuery(cn, qry, standin.address(), QString()))
            return false;
        const SessionContext context = readSessionContext(cn, true);
        query.push_back(double(t.nsecsElapsed()) / 1e6);
        // The enrichment's batches are what the log gains from here on.
        const QByteArray logBefore = standin.log();
        // The sessions in chains: the blocked ones and, just before each, its head.
        QSet<qint64> blocked;
        for (const WaitRow &w : context.waits)
            if (!w.resource.isEmpty())
                blocked.insert(w.spid);
        QVector<EnrichTarget> targets;
        for (const WaitRow &w : context.waits)
            if (w.ecid == 0 && (blocked.contains(w.spid) || blocked.contains(w.spid + 1)))
                targets.append({w.spid, w.loginTime, w.resource, blocked.contains(w.spid + 1)});
        t.restart();
        const Enrichment e = readEnrichment(cn, targets);
        enrich.push_back(double(t.nsecsElapsed()) / 1e6);
        out->logged = int(standin.log().mid(logBefore.size()).count("SET LOCK_TIMEOUT 1000"));
        // As before: the facts, then one names batch per database, one after another.
        {
            QMap<qint64, QVector<Sql::Enrich::Key>> keys;
            for (const EnrichTarget &target : targets) {
                const WaitResource r = WaitResource::parse(target.waitResource);
                if (r.kind == WaitResource::Key)
                    keys[r.databaseId] << Sql::Enrich::Key{'H', r.hobtId, 0};
            }
            QVector<qint64> spids, dbs, heads;
            for (const EnrichTarget &target : targets) {
                spids << target.spid;
                if (target.withStatement)
                    heads << target.spid;
            }
            dbs = keys.keys().toVector();
            ResultSet one(&cn);
            t.restart();
            one.setCommandText(Sql::Enrich::factsBatch(spids, dbs, heads));
            if (one.open())
                return false;
            for (auto it = keys.cbegin(); it != keys.cend(); ++it) {
                QVector<RowData> results;
                if (cn.session()->runAll(Sql::Enrich::namesBatch({{it.key(), *it}}), &results))
                    return false;
            }
            perDatabase.push_back(double(t.nsecsElapsed()) / 1e6);
        }
        // The facts batch alone, sent once more, to show where the time goes.
        QVector<qint64> spids, dbs, heads;
        for (const EnrichTarget &target : targets) {
            spids << target.spid;
            if (target.withStatement)
                heads << target.spid;
        }
        for (auto it = e.databases.cbegin(); it != e.databases.cend(); ++it)
            dbs << it.key();
        ResultSet facts(&cn);
        facts.setCommandText(Sql::Enrich::factsBatch(spids, dbs, heads));
        t.restart();
        if (facts.open())
            return false;
        factsOnly.push_back(double(t.nsecsElapsed()) / 1e6);
        out->batches = e.batches;
        out->named = 0;
        for (const LockedObject &object : e.objects)
            out->named += object.resolved() && !object.name.isEmpty() ? 1 : 0;
    }
    out->queryMs = median(query);
    out->enrichMs = median(enrich);
    out->factsMs = median(factsOnly);
    out->perDatabaseMs = median(perDatabase);
    return true;
}

} // namespace

void runEnrichment(const BenchSetup &o)
{
    print(QString());
    print(QStringLiteral("Enrichment: %1 sessions, %2 blocked on keys, in-process; medians of %3 runs:")
              .arg(QLocale::c().toString(Sessions))
              .arg(QLocale::c().toString(Sessions / BlockedEvery))
              .arg(o.repeat));
    print(QString());
    print(QStringLiteral("| databases | query (login, procedure, waits) | enrichment | ÷ query | of which the facts batch | "
                         "batches sent | batches the stand-in saw | distinct objects named | before: a names batch per database | ÷ query |"));
    print(QStringLiteral("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"));
    for (const int databases : {20, 1}) {
        Timing t;
        if (!measure(o, databases, &t)) {
            print(QStringLiteral("| %1 | failed | | | | | | | | |").arg(databases));
            continue;
        }
        print(QStringLiteral("| %1 | %2 | %3 | %4 % | %5 | %6 | %7 | %8 | %9 | %10 % |")
                  .arg(databases)
                  .arg(ms(t.queryMs), ms(t.enrichMs), fmt(100 * t.enrichMs / t.queryMs), ms(t.factsMs))
                  .arg(t.batches)
                  .arg(t.logged)
                  .arg(t.named)
                  .arg(ms(t.perDatabaseMs), fmt(100 * t.perDatabaseMs / t.queryMs)));
    }
}
