#include "recordbench.h"
#include "recordsimulation.h"

#include "children.h"
#include "historystore.h"
#include "historychart.h"
#include "historywindow.h"
#include "recorder.h"
#include "standinserver.h"
#include "synthetichistory.h"

#include <QApplication>
#include <QChartView>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTableWidget>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <sys/resource.h>

namespace {

// User plus system CPU time for the whole process, all threads included. For example, 1 s 200000
// µs user and 0 s 300000 µs system gives 1.5.
double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// 1,000 sessions; every 20th blocked (5 %) by an earlier one, chains of any depth; every
// 20 s the next phase: other chains, then nothing blocked, then chains again.
QByteArray scenario(const QString &password, int sessions)
{
    // Builds one phase's generator settings. A blocked_every of 20 over 1,000 sessions marks 50
    // sessions blocked.
    const auto phase = [sessions](int blockedEvery, int seed) {
        return QJsonObject{{"generate", QJsonObject{{"count", sessions}, {"blocked_every", blockedEvery},
                                                    {"statement_bytes", 200}, {"seed", seed}}}};
    };
    QJsonObject o{{"logins", QJsonArray{QJsonObject{{"user", "sa"}, {"password", password}}}},
                  {"generate", phase(20, 1).value(QStringLiteral("generate"))},
                  {"phases", QJsonArray{phase(0, 1), phase(20, 2), phase(20, 3)}},
                  {"phase_seconds", 20}};
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// The listings a user runs over the history in `state` (XDG_STATE_HOME): the last 24 h
// (`dayRuns` times), the last 30 days (3), and the history window's first paint (3).
struct Listing
{
    double dayMs = 0, dayCpuMs = 0, monthMs = 0, paintMs = -1;
    int dayLines = 0, monthLines = 0;
};

// Every listing runs in a child process whose XDG_STATE_HOME points at `state`, so the tool reads
// `state`/morvane/history.sqlite. Times are medians, and line counts come from the last run of
// each kind.
Listing listAndPaint(const BenchSetup &setup, const QString &state, int dayRuns)
{
    Listing out;
    std::map<std::string, std::string> env = setup.toolEnv;
    env["XDG_STATE_HOME"] = state.toStdString();
    std::vector<double> times, cpuTimes, monthTimes, paint;
    for (int i = 0; i < dayRuns; ++i) {
        const RunResult r = runProcess({setup.tool, "--history", "--since", "24h"}, env, std::string(), true);
        times.push_back(r.ms);
        cpuTimes.push_back(r.cpuMs);
        // Counts newline characters, so a final line without one is not counted.
        out.dayLines = int(std::count(r.out.begin(), r.out.end(), '\n'));
    }
    for (int i = 0; i < 3; ++i) {
        const RunResult m = runProcess({setup.tool, "--history", "--since", "30d"}, env, std::string(), true);
        monthTimes.push_back(m.ms);
        out.monthLines = int(std::count(m.out.begin(), m.out.end(), '\n'));
    }
    for (int i = 0; i < 3; ++i) {
        const RunResult w = runProcess({setup.self, "--history-window", (state + QStringLiteral("/morvane/history.sqlite")).toStdString()},
                                       env, std::string(), true, true);
        const std::size_t at = w.out.find("paint_ms=");
        if (w.status == 0 && at != std::string::npos)
            paint.push_back(std::atof(w.out.c_str() + at + 9));
    }
    out.dayMs = median(times);
    out.dayCpuMs = median(cpuTimes);
    out.monthMs = median(monthTimes);
    if (!paint.empty())
        out.paintMs = median(paint);
    return out;
}

} // namespace

int runHistoryWindowChild(int argc, char **argv)
{
    // Set before QApplication is built, which is when the platform plugin is chosen, so no display
    // is needed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QElapsedTimer timer;
    timer.start();
    // Argument 2 is the path, after the program name and the `--history-window` switch.
    HistoryWindow window(app.arguments().value(2));
    window.resize(1400, 900);
    // The watches go on both viewports before show(), so the first paint of each is counted.
    PaintWatch list(window.lstIncidents->viewport());
    PaintWatch chart(window.chart->viewport());
    window.show();
    QDeadlineTimer deadline(600000);
    // Pumps events until both the list and the chart have painted, or 600,000 ms pass. The exit
    // status checks only the list.
    while ((list.paints == 0 || chart.paints == 0) && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    std::printf("paint_ms=%.1f incidents=%d\n", double(timer.nsecsElapsed()) / 1e6, int(window.incidents().size()));
    return list.paints > 0 ? 0 : 1;
}

void runRecordBenchmark(const BenchSetup &setup, int servers, int seconds, int incidents, int capMegabytes)
{
    print(QString());
    print(QStringLiteral("Recorder: %1 stand-ins × 1,000 sessions (5 %% blocked in chains that change every 20 s, "
                         "one phase in four with nothing blocked), sampled every 5 s for %2 s by one in-process recorder.")
              .arg(servers)
              .arg(seconds)
              .replace(QStringLiteral("%%"), QStringLiteral("%")));
    std::vector<std::unique_ptr<StandinServer>> standins;
    QStringList addresses;
    for (int i = 0; i < servers; ++i) {
        auto s = std::make_unique<StandinServer>();
        s->setProgram(QString::fromStdString(setup.standin));
        QString error;
        if (!s->startWithJson(scenario(setup.password, 1000), &error)) {
            print(QStringLiteral("stand-in %1 did not start: %2").arg(i).arg(error));
            return;
        }
        addresses << s->address();
        standins.push_back(std::move(s));
    }
    const QString path = setup.dir + QStringLiteral("/record/history.sqlite");
    // The empty file's size, so that growth counts what the samples added.
    qint64 emptyBytes = 0;
    {
        // A fresh store in its own directory shows the size of an empty history, which is
        // subtracted below so growth counts only what the samples added.
        HistoryStore empty;
        QString error;
        const QString emptyPath = setup.dir + QStringLiteral("/empty/history.sqlite");
        if (empty.open(emptyPath, &error)) {
            empty.close();
            emptyBytes = QFileInfo(emptyPath).size();
        }
    }
    // Held in a unique_ptr so it can be destroyed before the file is measured.
    auto owned = std::make_unique<Recorder>();
    Recorder &recorder = *owned;
    Settings settings;
    settings.user = QStringLiteral("sa");
    settings.password = setup.password;
    recorder.sampler()->setSettings(settings);
    recorder.sampler()->setServers(addresses);
    recorder.sampler()->setInterval(5);
    recorder.setHistoryPath(path);
    std::vector<double> writeMs;
    int samples = 0;
    int failed = 0;
    int quietSamples = 0;
    int quietStatements = 0;
    int statements = 0;
    // Runs once per stored sample, on the event loop. A failed sample still counts toward
    // `samples` and `statements`, but only successful writes add a write time.
    QObject::connect(&recorder, &Recorder::stored, [&](const BlockingSample &s, bool ok, qint64 micros) {
        ++samples;
        failed += s.ok ? 0 : 1;
        statements += s.statements;
        if (s.ok && s.blockedCount == 0) {
            ++quietSamples;
            quietStatements += s.statements;
        }
        if (ok)
            writeMs.push_back(double(micros) / 1000.0);
    });
    const double cpuBefore = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    recorder.start();
    // Quitting the loop after `seconds` is what ends the run; exec() is where the recorder's
    // sampling happens.
    QTimer::singleShot(seconds * 1000, [] { QCoreApplication::quit(); });
    QCoreApplication::exec();
    recorder.stop();
    // The CPU share is CPU time over wall time. 0.3 s of CPU over 60 s prints 0.5, that is 0.5 %
    // of one core.
    const double elapsed = double(wall.elapsed()) / 1000.0;
    const double cpu = cpuSeconds() - cpuBefore;
    // Closing the last connection checkpoints the WAL into the file.
    owned.reset();
    qint64 bytes = -emptyBytes;
    for (const char *suffix : {"", "-wal"})
        bytes += QFileInfo(path + QLatin1String(suffix)).size();
    qint64 sessionIncidents = 0;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bench-churn"));
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery q(db);
            if (q.exec(QStringLiteral("select count(*) from incident_sessions")) && q.next())
                sessionIncidents = q.value(0).toLongLong();
        }
    }
    // Removed only after the scope has destroyed `db` and the query, because removeDatabase needs
    // no live handle on the connection.
    QSqlDatabase::removeDatabase(QStringLiteral("bench-churn"));
    qint64 sampleStatements = 0;
    qint64 allStatements = 0;
    for (const auto &s : standins) {
        const QByteArray log = s->log();
        sampleStatements += log.count("blocked > 0)");
        allStatements += log.count("\"kind\":\"batch\"");
    }
    standins.clear();

    print(QStringLiteral("| samples (failed) | recorder CPU, % of one core | statements per sample, nothing blocked | "
                         "statements per sample, all | SQLite write per sample p50 / p99 ms | history growth per hour | "
                         "bytes per session per incident |"));
    print(QStringLiteral("|---:|---:|---:|---:|---:|---:|---:|"));
    print(QStringLiteral("| %1 (%2) | %3 | %4 | %5 (stand-ins saw %6 per sample read) | %7 / %8 | %9 MB | %10 |")
              .arg(samples)
              .arg(failed)
              .arg(fmt(100.0 * cpu / elapsed))
              .arg(quietSamples ? fmt(double(quietStatements) / quietSamples, 2) : QStringLiteral("-"))
              .arg(samples ? fmt(double(statements) / samples, 2) : QStringLiteral("-"))
              .arg(sampleStatements ? fmt(double(allStatements) / double(sampleStatements), 2) : QStringLiteral("-"))
              .arg(fmt(percentile(writeMs, 0.5), 2))
              .arg(fmt(percentile(writeMs, 0.99), 2))
              .arg(fmt(double(bytes) / 1e6 * 3600.0 / elapsed, 1))
              .arg(sessionIncidents ? fmt(double(bytes) / double(sessionIncidents), 0) : QStringLiteral("-")));

    // The same chains written through the tracker and the store as the recorder does,
    // simulated faster than real time: an hour of churn and an hour of steady chains
    // (waits growing with the clock, as a real server's do).
    print(QString());
    const int simulatedServers = 50;
    print(QStringLiteral("| simulated hour, %1 servers | incidents | sessions × incidents | file growth | bytes per session per "
                         "incident | write p50 / p99 ms | simulated in |")
              .arg(simulatedServers));
    print(QStringLiteral("|---|---:|---:|---:|---:|---:|---:|"));
    // Each mode writes its own file, so the two rows do not share history.
    for (const bool churn : {true, false}) {
        const QString simPath = setup.dir + (churn ? QStringLiteral("/sim-churn/history.sqlite") : QStringLiteral("/sim-steady/history.sqlite"));
        const Simulation sim = simulate(simPath, simulatedServers, 1.0, churn);
        print(QStringLiteral("| %1 | %2 | %3 | %4 MB | %5 | %6 / %7 | %8 s |")
                  .arg(churn ? QStringLiteral("churn (chains change every 20 s)") : QStringLiteral("steady chains"))
                  .arg(sim.incidents)
                  .arg(sim.sessionIncidents)
                  .arg(fmt(double(sim.bytes) / 1e6, 2))
                  .arg(sim.sessionIncidents ? fmt(double(sim.bytes) / double(sim.sessionIncidents), 0) : QStringLiteral("-"))
                  .arg(fmt(percentile(sim.writeMs, 0.5), 2))
                  .arg(fmt(percentile(sim.writeMs, 0.99), 2))
                  .arg(fmt(sim.seconds, 0)));
    }

    if (capMegabytes > 0) {
        // The churn long enough to pass a size limit, trimmed as the recorder's background
        // job trims: the file stays under it, the writes keep their pace, and what it kept
        // is listed and shown. (The default limit is 1 GB; a smaller one shows the bound
        // in minutes.)
        const QString state = setup.dir + QStringLiteral("/capped");
        const QString path = state + QStringLiteral("/morvane/history.sqlite");
        // About 1.5 times the time the churn needs to reach the limit. A 100 MB limit gives 2.94
        // h, or about 2,117 five-second steps.
        const double hours = 1.5 * capMegabytes / 51.0; // the churn grows a file by about 51 MB an hour
        // The limit is taken in MiB here (shift by 20), and the file size below is printed in MiB
        // as well, unlike the MB (1e6) used in the other tables.
        const Simulation sim = simulate(path, simulatedServers, hours, true, qint64(capMegabytes) << 20);
        const Listing l = listAndPaint(setup, state, 1);
        print(QString());
        print(QStringLiteral("| churn under a size limit, %1 servers | limit | simulated | file after | incidents kept | "
                             "write p50 / p99 ms | `--history --since 30d` | lines | window's first paint (last 24 h) |")
                  .arg(simulatedServers));
        print(QStringLiteral("|---|---:|---:|---:|---:|---:|---:|---:|---:|"));
        print(QStringLiteral("| chains change every 20 s | %1 MB | %2 h | %3 MB | %4 | %5 / %6 | %7 | %8 | %9 |")
                  .arg(capMegabytes)
                  .arg(fmt(hours, 1))
                  .arg(fmt(double(fileBytes(path)) / double(1 << 20), 1))
                  .arg(sim.incidents)
                  .arg(fmt(percentile(sim.writeMs, 0.5), 2), fmt(percentile(sim.writeMs, 0.99), 2))
                  .arg(ms(l.monthMs))
                  .arg(l.monthLines)
                  .arg(l.paintMs < 0 ? QStringLiteral("-") : ms(l.paintMs)));
    }

    // Zero or a negative count skips the synthetic month entirely.
    if (incidents <= 0)
        return;
    // A month of history, then the month's and the day's listings as a user runs them, and
    // the history window's first paint on it.
    const QString state = setup.dir + QStringLiteral("/year");
    QElapsedTimer made;
    made.start();
    QString error;
    if (!writeSyntheticHistory(state + QStringLiteral("/morvane/history.sqlite"), QDateTime::currentDateTimeUtc(), 30,
                               incidents, 50, &error)) {
        print(QStringLiteral("synthetic history failed: %1").arg(error));
        return;
    }
    const double makeSeconds = double(made.elapsed()) / 1000.0;
    // 21 runs of the day listing give a stable median; the month listing and the paint still run 3
    // times each.
    const Listing l = listAndPaint(setup, state, 21);
    const qint64 yearBytes = fileBytes(state + QStringLiteral("/morvane/history.sqlite"));
    print(QString());
    print(QStringLiteral("| synthetic month | file | made in | `--history --since 24h`, median of 21: wall / CPU | lines | "
                         "`--history --since 30d` (median of 3) | lines | window's first paint (last 24 h) |"));
    print(QStringLiteral("|---:|---:|---:|---:|---:|---:|---:|---:|"));
    print(QStringLiteral("| %1 incidents | %2 MB | %3 s | %4 / %5 | %6 | %7 | %8 | %9 |")
              .arg(incidents)
              .arg(fmt(double(yearBytes) / 1e6, 1))
              .arg(fmt(makeSeconds, 1))
              .arg(ms(l.dayMs), ms(l.dayCpuMs))
              .arg(l.dayLines)
              .arg(ms(l.monthMs))
              .arg(l.monthLines)
              .arg(l.paintMs < 0 ? QStringLiteral("-") : ms(l.paintMs)));
}
