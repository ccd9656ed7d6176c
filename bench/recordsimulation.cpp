/*
 * Writes the recorder's history faster than real time. It builds the same blocking chains the
 * churn benchmark serves, then pushes simulated five-second samples from many servers through an
 * IncidentTracker and into a HistoryStore. Checkpoints, and optional trimming, happen on a
 * simulated clock. afterwards it measures file growth and counts stored incidents. percentile and
 * fileBytes are the measuring helpers shared with recordbench.
 */
#include "recordsimulation.h"

#include "historystore.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <algorithm>

// Takes the vector by value, so sorting leaves the caller's data alone. The index is p·(n−1)
// rounded: for n = 100 and p = 0.99, 98.01 + 0.5 truncates to 98, the 99th smallest.
double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5))];
}

QVector<SampledSession> churnChains(int sessions, quint32 seed, const QDateTime &loginBase)
{
    QRandomGenerator random(seed);
    QVector<SampledSession> all;
    for (int i = 0; i < sessions; ++i) {
        SampledSession s;
        s.spid = 115 + i;
        // This draw's value is discarded but still advances the generator, so dropping it or the
        // draws below would change every later blocker.
        random.bounded(1, 30000);
        // Indices 19, 39, 59 and so on are blocked, which is 50 of 1,000.
        if (i > 0 && (i + 1) % 20 == 0)
            s.blocker = 115 + int(random.bounded(i));
        random.bounded(2);
        random.bounded(100000);
        s.loginTime = loginBase.addSecs(i);
        s.login = i % 3 == 0 ? QStringLiteral("sa") : QStringLiteral("app_user");
        static const char *const hosts[] = {"APP-SRV-01", "财务-PC07", "WEB-02", "仓库终端"};
        static const char *const programs[] = {"Microsoft SQL Server Management Studio", "订单服务", "jdbc", "报表中心"};
        s.host = QString::fromUtf8(hosts[i % 4]);
        s.program = QString::fromUtf8(programs[i % 4]);
        s.database = QStringLiteral("ERP");
        s.status = s.blocker ? QStringLiteral("suspended") : QStringLiteral("sleeping");
        s.openTran = s.blocker ? 1 : 0;
        s.statement = QStringLiteral("/* gen %1 */ update 库存 set 数量 = 数量 - 1 where 商品编号 = 'A-%2'").arg(i % 64).arg(seed);
        if (s.blocker) {
            s.waitType = QStringLiteral("LCK_M_X");
            // The session index, in hex, zero-padded to 12 digits.
            s.waitResource = QStringLiteral("KEY: 5:72057594045136896 (%1)").arg(i, 12, 16, QLatin1Char('0'));
        }
        all.append(s);
    }
    // What a sample holds: the blocked sessions and their blockers.
    QSet<qint64> blockers;
    for (const SampledSession &s : all)
        if (s.blocker)
            blockers.insert(s.blocker);
    QVector<SampledSession> out;
    // Keeps list order and drops sessions that neither wait nor block anyone.
    for (const SampledSession &s : all)
        if (s.blocker || blockers.contains(s.spid))
            out.append(s);
    return out;
}

qint64 fileBytes(const QString &path)
{
    // A missing WAL has size 0, so a file that was never opened in WAL mode counts alone.
    return QFileInfo(path).size() + QFileInfo(path + QStringLiteral("-wal")).size();
}

Simulation simulate(const QString &path, int servers, double hours, bool churn, qint64 limitBytes)
{
    Simulation out;
    HistoryStore store;
    QString error;
    if (!store.open(path, &error))
        return out;
    // With automatic checkpoints off, the WAL grows until the explicit checkpoint every six steps,
    // as the recorder's background job would do.
    store.connection().setAutoCheckpoint(false);
    const QDateTime start = QDateTime::currentDateTimeUtc().addSecs(-qint64(hours * 3600));
    const QDateTime loginBase = start.addSecs(-86400);
    // Phase 0 holds no sessions, so those samples have nothing blocked. Steady mode reuses the
    // seed-2 chains unchanged.
    const QVector<SampledSession> phases[] = {{}, churnChains(1000, 2, loginBase), churnChains(1000, 3, loginBase)};
    const QVector<SampledSession> steady = churnChains(1000, 2, loginBase);
    IncidentTracker tracker(5);
    // 720 five-second steps per simulated hour. One hour across 50 servers is 36,000 writes.
    const int steps = int(hours * 720);
    qint64 baseBytes = -1;
    QElapsedTimer wall;
    wall.start();
    for (int k = 0; k < steps; ++k) {
        const QDateTime t = start.addSecs(5 * qint64(k));
        for (int n = 0; n < servers; ++n) {
            BlockingSample s;
            s.server = QStringLiteral("sim%1.example,1433").arg(n + 1);
            s.time = t;
            s.ok = true;
            s.statements = 1;
            // (k / 4) % 3 changes the phase every four steps, or 20 s. Steps 0–3 are empty, 4–7
            // use seed 2, 8–11 use seed 3, then the cycle repeats.
            s.sessions = churn ? phases[(k / 4) % 3] : steady;
            for (SampledSession &x : s.sessions)
                if (x.blocker)
                    x.waitMs = churn ? 15000 : 15000 + 5000 * qint64(k);
            s.derive();
            QVector<IncidentTracker::Event> events = tracker.add(s);
            QElapsedTimer clock;
            clock.start();
            // The events go to the writer by pointer and are then handed back to the tracker, so
            // setIds sees whatever write left in them. On a write failure the function returns
            // with only the times gathered so far.
            if (!store.writer().write(s, &events, &error))
                return out;
            out.writeMs.push_back(double(clock.nsecsElapsed()) / 1e6);
            tracker.setIds(events);
        }
        if (k % 6 == 5) {
            store.connection().checkpoint();
            if (limitBytes > 0)
                store.retention().trimToSize(limitBytes);
        }
        // Runs only after step 0 in steady mode. In churn mode baseBytes stays −1 and nothing is
        // subtracted.
        if (baseBytes < 0 && !churn) {
            // Steady: growth after the chains were first written. The checkpoint copied
            // every page into the file; the WAL keeps its size but holds nothing more.
            store.connection().checkpoint();
            baseBytes = QFileInfo(path).size();
        }
    }
    // Wall time covers only the sampling loop, not the closing writes or the reopen.
    out.seconds = double(wall.elapsed()) / 1000.0;
    QVector<IncidentTracker::Event> last = tracker.closeAll();
    BlockingSample none;
    // Writes each incident still open when the loop ends, each with an empty sample carrying just
    // its server.
    for (IncidentTracker::Event &e : last) {
        QVector<IncidentTracker::Event> one{e};
        none.server = e.incident.server;
        store.writer().write(none, &one, &error);
    }
    store.close();
    {
        HistoryStore reopened; // the last connection: the WAL goes into the file
        reopened.open(path, &error);
    }
    out.bytes = fileBytes(path) - qMax<qint64>(baseBytes, 0);
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench-count"));
    db.setDatabaseName(path);
    if (db.open()) {
        QSqlQuery q(db);
        if (q.exec(QStringLiteral("select (select count(*) from incident_sessions), (select count(*) from incidents)")) && q.next()) {
            out.sessionIncidents = q.value(0).toLongLong();
            out.incidents = q.value(1).toLongLong();
        }
    }
    // Releases this handle before removing the named connection, so removeDatabase finds no live
    // user.
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("bench-count"));
    return out;
}

