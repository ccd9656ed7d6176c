/*
 * Benchmarks a team history kept in PostgreSQL. A synthetic month of incidents is written to a
 * SQLite file, a HistoryForwarder copies it into a private cluster, and a read-only TeamStore then
 * times the fleet's reads. runTeamBenchmark creates the writer and reader roles, the database and
 * the schema before any forwarding starts, because the forwarder logs in as the writer and the
 * reader only gets select rights through the schema's default privileges. timed turns each read
 * into a median of several runs, and one Markdown table row holds every figure.
 */
#include "teambench.h"

#include "historyforwarder.h"
#include "postgresserver.h"
#include "synthetichistory.h"
#include "teamstore.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

namespace {

// The median milliseconds of `runs` runs of `f`.
template<typename F>
double timed(int runs, F f)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer clock;
        clock.start();
        // f gets the run's index so callers can vary the input on each run, as the replay and
        // day-paint reads do.
        f(i);
        // QElapsedTimer's nanoseconds divided by 1e6 give fractional milliseconds.
        times.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
    return median(times);
}

} // namespace

void runTeamBenchmark(const BenchSetup &setup, int servers, int perServerDay)
{
    print(QString());
    print(QStringLiteral("### A team's history in PostgreSQL"));
    // An empty reason means a cluster can be started; otherwise the section prints why and
    // returns.
    if (const QString reason = PostgresServer::unavailableReason(); !reason.isEmpty()) {
        print(QStringLiteral("skipped: %1").arg(reason));
        return;
    }
    PostgresServer pg;
    QString error;
    // The steps short-circuit, so each runs only after the one before succeeded. The schema step
    // runs inside the new database, and its default privileges let the reader select from every
    // table the writer creates there later.
    if (!pg.start(&error)
        || !pg.exec(QStringLiteral("create role morvane_writer login password 'w'; create role morvane_reader login password 'r'"),
                    &error)
        || !pg.exec(QStringLiteral("create database morvane"), &error)
        || !pg.exec(QStringLiteral("create schema morvane authorization morvane_writer; grant usage on schema morvane to"
                                   " morvane_reader; alter default privileges for role morvane_writer in schema morvane"
                                   " grant select on tables to morvane_reader"),
                    &error, nullptr, QStringLiteral("morvane"))) {
        print(QStringLiteral("PostgreSQL failed: %1").arg(error));
        return;
    }
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("history.sqlite"));
    // The month is 30 days, so for example 10 servers at 100 incidents a day give 30,000
    // incidents.
    const int incidents = servers * perServerDay * 30;
    const QDateTime end = QDateTime::currentDateTimeUtc();
    QElapsedTimer clock;
    clock.start();
    // The file's creation is timed on its own, separate from the forwarding that follows.
    if (!writeSyntheticHistory(path, end, 30, incidents, servers, &error, true)) {
        print(QStringLiteral("synthetic history failed: %1").arg(error));
        return;
    }
    const double madeS = double(clock.elapsed()) / 1000;

    // Builds a verify-full connection URL for the given role that trusts the cluster's own CA
    // file; error is captured by reference, so a parse message lands in the same string the prints
    // use.
    const auto url = [&](const QString &user) {
        return *parseTeamUrl(QStringLiteral("postgresql://%1@127.0.0.1:%2/morvane?sslmode=verify-full&sslrootcert=%3")
                                 .arg(user)
                                 .arg(pg.port())
                                 .arg(pg.caPath()),
                             &error);
    };
    HistoryForwarder::Config config;
    config.historyPath = path;
    config.url = url(QStringLiteral("morvane_writer"));
    config.password = QStringLiteral("w");
    config.recorderId = QStringLiteral("bench");
    config.idleMs = 20;
    HistoryForwarder forwarder(config);
    QString trouble;
    // Only the most recent trouble message is kept, and it is printed after the forwarder stops.
    QObject::connect(&forwarder, &HistoryForwarder::trouble, [&](const QString &t) { trouble = t; });
    clock.restart();
    forwarder.start();
    // Polled: the forwarder runs on its own thread and reports its backlog by counting.
    while (forwarder.backlog() != 0 && clock.elapsed() < 3600 * 1000)
        QThread::msleep(20);
    // The wait is capped at an hour, so if the backlog never reaches zero this figure is the cap
    // rather than a finish time.
    const double forwardS = double(clock.elapsed()) / 1000;
    // The forwarder is stopped before the reads, so the read timings don't compete with
    // forwarding.
    forwarder.stop();
    if (!trouble.isEmpty())
        print(QStringLiteral("forwarder: %1").arg(trouble));

    TeamStore reader;
    if (!reader.open(url(QStringLiteral("morvane_reader")), QStringLiteral("r"), TeamStore::Access::Read, &error)) {
        print(QStringLiteral("reader failed: %1").arg(error));
        return;
    }
    // The server's own row count, printed next to the generated count to show whether every
    // incident arrived.
    const int stored = pg.value(QStringLiteral("select count(*) from morvane.team_incidents"), QStringLiteral("morvane")).toInt();
    const double rankMs = timed(5, [&](int) { reader.ranking(HistorySource::ByProgram, end.addDays(-30), end); });
    QByteArray picked;
    // 21 random ids are picked for the replay timing; picked receives the query's output with one
    // id per line.
    pg.exec(QStringLiteral("select id from morvane.team_incidents order by random() limit 21"), &error, &picked,
            QStringLiteral("morvane"));
    const QList<QByteArray> ids = picked.trimmed().split('\n');
    // Each run replays a different id, so the median covers up to 21 incidents, fewer if the table
    // holds fewer.
    const double replayMs = timed(int(ids.size()), [&](int i) { reader.incident(ids[i].toLongLong()); });
    // Run i paints the day that ends i days before end, so the five runs read five different days.
    const double paintMs = timed(5, [&](int i) {
        const QDateTime dayEnd = end.addDays(-i);
        reader.servers();
        reader.incidents(dayEnd.addDays(-1), dayEnd);
    });
    // A zero forwarding time would divide by zero, so the rate is shown as 0 instead.
    const double perSecond = forwardS > 0 ? incidents / forwardS : 0;
    print(QStringLiteral("| servers | incidents (a month) | file made in s | forwarded in s | incidents/s (≥ 2,000) | "
                         "in PostgreSQL | who blocks most, 30 d (≤ 1,000 ms) | replay (≤ 100 ms) | a day's first paint (≤ 500 ms) |"));
    print(QStringLiteral("|---:|---:|---:|---:|---:|---:|---:|---:|---:|"));
    // Each arg call fills the lowest remaining placeholders: servers %1, incidents %2, the three
    // fmt strings %3 to %5, stored %6 and the three ms strings %7 to %9.
    print(QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 | %7 | %8 | %9 |")
              .arg(servers)
              .arg(incidents)
              .arg(fmt(madeS, 1), fmt(forwardS, 1), fmt(perSecond, 0))
              .arg(stored)
              .arg(ms(rankMs), ms(replayMs), ms(paintMs)));
    Q_UNUSED(setup);
}
