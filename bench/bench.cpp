// The benchmark runner: starts the stand-in with generated scenarios and prints one
// table of medians. See docs/benchmarks.md.

#include "benchoptions.h"
#include "benchutil.h"
#include "children.h"
#include "dbccmessages.h"
#include "deadlockbench.h"
#include "enrichbench.h"
#include "tlsbench.h"
#include "live.h"
#include "metricsbench.h"
#include "planbench.h"
#include "rawtds.h"
#include "recordbench.h"
#include "standinserver.h"
#include "startupbench.h"
#include "teambench.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QLocale>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {


// Runs the benchmark suite. main either hands over to a child measurement when argv[1] names one,
// or parses the options and calls runBenchmarks. For each requested size, runBenchmarks builds
// four Cases from two statement sizes and blocked or unblocked sessions. For each Case it writes a
// JSON scenario, starts a StandinServer on it and times the raw drainBatch client, bsqldb, the
// tool with --tsv, and this program's own --fetch and --window children. It keeps the medians in a
// Row per Case, prints the table, checks ratios against fixed targets and then runs every other
// benchmark group. The machine line takes the text after the colon on the first "model name" line
// of /proc/cpuinfo, or prints "unknown".
QString cpuModel()
{
    QFile file(QStringLiteral("/proc/cpuinfo"));
    if (file.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : file.readAll().split('\n'))
            if (line.startsWith("model name"))
                return QString::fromUtf8(line.mid(line.indexOf(':') + 1)).trimmed();
    }
    return QStringLiteral("unknown");
}

// The login password written into each scenario and given to every client is "Bench-" followed by
// 16 lowercase letters from the system random generator, so it differs on each run.
QString randomPassword()
{
    QString p = QStringLiteral("Bench-");
    for (int i = 0; i < 16; ++i)
        p += QChar(u'a' + QRandomGenerator::system()->bounded(26));
    return p;
}

// One table row's parameters: the generated session count, the byte length of each session's
// statement, and whether blocked_every is set to 10 in the scenario.
struct Case
{
    int sessions;
    int statementBytes;
    bool blocked;
};

// Holds the medians of one case's repetitions, plus rows and payloadMb as printed by the last
// --fetch child. The optional window timings stay empty for blocked cases. A non-empty error stops
// the repetitions and marks the row as failed.
struct Row
{
    Case c;
    int rows = 0;
    double payloadMb = 0;
    double standinMs = 0;
    double bsqldbMs = 0;
    double toolMs = 0;
    double inprocMs = 0;
    double forestMs = 0;
    double toolRssMb = 0;
    double bsqldbRssMb = 0;
    std::optional<double> frameMs, sortIdMs, sortSqlMs, windowFetchMs;
    QString error;
};

int repetitionsFor(const BenchOptions &o, const Case &c)
{
    const double bytes = double(c.sessions) * c.statementBytes;
    if (bytes >= 100e6)
        return std::max(1, o.repeat - 2);
    return o.repeat;
}

int runBenchmarks(const BenchOptions &o)
{
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    const QString password = randomPassword();
    const QString runtimeDir = dir.filePath(QStringLiteral("runtime"));
    ::mkdir(runtimeDir.toLocal8Bit().constData(), 0700);
    // The tool and the children run with these variables: the login sa with this run's password, a
    // query timeout of 600, and the offscreen Qt platform so that no display is needed.
    const std::map<std::string, std::string> toolEnv = {
        {"XDG_RUNTIME_DIR", runtimeDir.toStdString()},
        {"MORVANE_USER", "sa"},
        {"MORVANE_PASSWORD", password.toStdString()},
        {"MORVANE_QUERY_TIMEOUT", "600"},
        {"QT_QPA_PLATFORM", "offscreen"},
    };
    // bsqldb reads its configuration from /dev/null, so only its -S argument picks the server. It
    // speaks TDS 7.4 and runs under a UTF-8 locale.
    const std::map<std::string, std::string> bsqldbEnv = {
        {"FREETDSCONF", "/dev/null"}, {"TDSVER", "7.4"}, {"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}};
    // bsqldb takes its batch on standard input; runProcess opens this file as the child's stdin.
    const QString batchFile = dir.filePath(QStringLiteral("batch.sql"));
    {
        QFile f(batchFile);
        if (!f.open(QIODevice::WriteOnly))
            return 1;
        f.write("exec p_lockinfo\n");
    }

    print(QStringLiteral("Machine: %1, %2 cores; %3")
              .arg(cpuModel())
              .arg(::sysconf(_SC_NPROCESSORS_ONLN))
              .arg(QDateTime::currentDateTime().toString(Qt::ISODate)));
    // The header asks repetitionsFor about the 50,000 × 4 KB case so that it states the reduced
    // count.
    print(QStringLiteral("Medians of %1 runs (%2 for 50,000 × 4 KB). Times in ms, memory in MB (peak RSS).")
              .arg(o.repeat).arg(repetitionsFor(o, {50000, 4096, false})));
    const BenchSetup setup{o.tool, o.standin, o.self, o.repeat, dir.path(), password, toolEnv};
    // The largest requested size feeds the DBCC messages group, both when it runs alone and at the
    // end of the full run.
    const int largest = *std::max_element(o.sizes.begin(), o.sizes.end());
    // Each *Only flag runs just its own group and returns. Because the flags are tested in this
    // order, only the first one set in this chain runs when several are given.
    if (o.dbccOnly) {
        runDbccMessages(setup, largest);
        return 0;
    }
    if (o.liveOnly) {
        runLiveBenchmarks(setup);
        return 0;
    }
    if (o.enrichOnly) {
        runEnrichment(setup);
        return 0;
    }
    if (o.tlsOnly) {
        runTlsBenchmarks(setup);
        return 0;
    }
    if (o.recordOnly) {
        runRecordBenchmark(setup, o.recordServers, o.recordSeconds, o.recordIncidents, o.recordCapMegabytes);
        return 0;
    }
    if (o.metricsOnly) {
        runMetricsBenchmarks(setup, o.metricsServers, o.metricsSeconds);
        return 0;
    }
    if (o.deadlocksOnly) {
        runDeadlockBenchmark(setup);
        return 0;
    }
    if (o.plansOnly) {
        runPlanBenchmark(setup);
        return 0;
    }
    if (o.startupOnly) {
        runStartupBenchmarks(setup, o.startupRuns);
        return 0;
    }
    if (o.teamOnly) {
        runTeamBenchmark(setup, o.teamServers, o.teamPerServerDay);
        return 0;
    }
    print(QString());
    print(QStringLiteral("| sessions | statement | blocked | rows | payload MB (UTF-16) | stand-in | bsqldb | "
                         "tool --tsv | ÷ bsqldb | in-process | ÷ bsqldb | ÷ stand-in | --tsv ÷ in-process | "
                         "tool peak RSS | RSS limit | first frame | sort 进程ID | sort 进程的SQL语句 |"));
    print(QStringLiteral("|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"));

    // Each size yields four cases in the order 200 B unblocked, 200 B blocked, 4 KB unblocked, 4
    // KB blocked. The default four sizes give 16 rows.
    std::vector<Case> cases;
    for (int n : o.sizes)
        for (int bytes : {200, 4096})
            for (bool blocked : {false, true})
                cases.push_back({n, bytes, blocked});

    // Holds the peak RSS of the first case's tool run, which serves as the tool's baseline memory
    // for every RSS limit; -1 means it has not been set yet.
    double emptyRssMb = -1;
    std::vector<Row> rows;
    for (const Case &c : cases) {
        Row row{c};
        const QString scenario = dir.filePath(QStringLiteral("s-%1-%2-%3.json")
                                                  .arg(c.sessions).arg(c.statementBytes).arg(c.blocked));
        {
            QFile f(scenario);
            if (!f.open(QIODevice::WriteOnly))
                return 1;
            // The scenario holds the one login, the standard p_lockinfo procedure and a generated
            // session list. blocked_every is 10 for blocked cases, and the fixed seed 7 makes
            // every run generate the same data.
            f.write(QStringLiteral(R"({"logins": [{"user": "sa", "password": "%1"}],
 "procedures": {"p_lockinfo": "standard"}, "include_connections": false,
 "generate": {"count": %2, "blocked_every": %3, "statement_bytes": %4, "seed": 7}})")
                        .arg(password).arg(c.sessions).arg(c.blocked ? 10 : 0).arg(c.statementBytes)
                        .toUtf8());
        }
        StandinServer standin;
        standin.setProgram(QString::fromStdString(o.standin));
        standin.setLogged(false);
        QString error;
        if (!standin.start(scenario, &error)) {
            std::fprintf(stderr, "the stand-in did not start for %s: %s\n", qPrintable(scenario),
                         qPrintable(error));
            return 1;
        }
        // The tool and the children take "host,port", while bsqldb's -S takes "host:port".
        const std::string address = "127.0.0.1," + std::to_string(standin.port());
        const std::string bsqldbServer = "127.0.0.1:" + std::to_string(standin.port());
        const std::vector<std::string> bsqldbArgs = {o.bsqldb, "-S", bsqldbServer, "-U", "sa", "-P",
                                                     password.toStdString(), "-D", "master"};

        // One untimed round of each first: files in the page cache, stand-in warmed.
        if (!drainBatch(standin.port(), QStringLiteral("sa"), password, QStringLiteral("exec p_lockinfo")).ok)
            row.error = QStringLiteral("raw client failed");

        std::vector<double> standinMs, bsqldbMs, toolMs, inprocMs, forestMs, toolRss, bsqldbRss;
        std::vector<double> frame, sortId, sortSql, windowFetch;
        // Repetitions stop at the first error, and the row keeps that first message.
        const int reps = repetitionsFor(o, c);
        for (int i = 0; i < reps && row.error.isEmpty(); ++i) {
            const RawReply raw = drainBatch(standin.port(), QStringLiteral("sa"), password,
                                            QStringLiteral("exec p_lockinfo"));
            if (!raw.ok) {
                row.error = QStringLiteral("raw client: ") + raw.error;
                break;
            }
            standinMs.push_back(raw.milliseconds);

            // bsqldb's stdout is discarded and its wall time includes its own process start-up.
            // ru_maxrss is in kilobytes, hence the / 1024 for MB.
            const RunResult b = runProcess(bsqldbArgs, bsqldbEnv, batchFile.toStdString(), false);
            if (b.status != 0) {
                row.error = QStringLiteral("bsqldb exited %1").arg(b.status);
                break;
            }
            bsqldbMs.push_back(b.ms);
            bsqldbRss.push_back(b.maxRssKb / 1024.0);

            const RunResult t = runProcess({o.tool, "--tsv", address}, toolEnv, {}, false);
            if (t.status != 0) {
                row.error = QStringLiteral("morvane --tsv exited %1").arg(t.status);
                break;
            }
            toolMs.push_back(t.ms);
            toolRss.push_back(t.maxRssKb / 1024.0);

            // The fetch child's output is captured and its stderr shown, and field() reads its
            // key=value line. rows and payload are overwritten on each repetition, so the last
            // run's values remain.
            const RunResult f = runProcess({o.self, "--fetch", address}, toolEnv, {}, true, true);
            if (f.status != 0) {
                row.error = QStringLiteral("in-process fetch exited %1").arg(f.status);
                break;
            }
            inprocMs.push_back(field(f.out, "ms"));
            forestMs.push_back(field(f.out, "forest_ms"));
            row.rows = int(field(f.out, "rows"));
            row.payloadMb = field(f.out, "payload") / 1e6;

            // Blocked cases skip the window child, which leaves frame empty, so their window
            // columns print dashes and the window targets are skipped.
            if (!c.blocked) {
                const RunResult w = runProcess({o.self, "--window", address}, toolEnv, {}, true, true);
                if (w.status != 0) {
                    row.error = QStringLiteral("window exited %1").arg(w.status);
                    break;
                }
                windowFetch.push_back(field(w.out, "fetch_ms"));
                frame.push_back(field(w.out, "frame_ms"));
                sortId.push_back(field(w.out, "sort_id_ms"));
                sortSql.push_back(field(w.out, "sort_sql_ms"));
            }
        }
        // median() returns 0 for an empty vector, so a case that failed on its first repetition
        // gets zeros here.
        standin.stop();
        row.standinMs = median(standinMs);
        row.bsqldbMs = median(bsqldbMs);
        row.toolMs = median(toolMs);
        row.inprocMs = median(inprocMs);
        row.forestMs = median(forestMs);
        row.toolRssMb = median(toolRss);
        row.bsqldbRssMb = median(bsqldbRss);
        if (!frame.empty()) {
            row.frameMs = median(frame);
            row.sortIdMs = median(sortId);
            row.sortSqlMs = median(sortSql);
            row.windowFetchMs = median(windowFetch);
        }
        // The baseline is set only once, from the first case in order, even when that case failed.
        if (emptyRssMb < 0)
            emptyRssMb = row.toolRssMb;

        if (!row.error.isEmpty()) {
            print(QStringLiteral("| %1 | %2 B | %3 | failed: %4 |")
                      .arg(c.sessions).arg(c.statementBytes).arg(c.blocked ? QStringLiteral("10 %") : QStringLiteral("none"))
                      .arg(row.error));
            rows.push_back(row);
            continue;
        }
        // The RSS limit allows 1.5 MB of peak RSS per MB of payload on top of the baseline. For
        // example, a 40 MB payload with a 30 MB baseline gives a limit of 90 MB.
        const double limit = 1.5 * row.payloadMb + emptyRssMb;
        const QString dash = QStringLiteral("–");
        // The three-argument arg() fills %6, %7 and %8 in one call, and every other arg() fills
        // the lowest remaining placeholder.
        print(QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 | %7 | %8 | %9 | %10 | %11 | %12 | %13 | %14 | %15 | %16 | %17 | %18 |")
                  .arg(QLocale::c().toString(c.sessions))
                  .arg(c.statementBytes == 4096 ? QStringLiteral("4 KB") : QStringLiteral("%1 B").arg(c.statementBytes))
                  .arg(c.blocked ? QStringLiteral("10 %") : QStringLiteral("none"))
                  .arg(QLocale::c().toString(row.rows))
                  .arg(fmt(row.payloadMb, row.payloadMb < 1 ? 3 : 1))
                  .arg(ms(row.standinMs), ms(row.bsqldbMs), ms(row.toolMs))
                  .arg(fmt(row.toolMs / row.bsqldbMs, 2))
                  .arg(ms(row.inprocMs))
                  .arg(fmt(row.inprocMs / row.bsqldbMs, 2))
                  .arg(fmt(row.inprocMs / row.standinMs, 2))
                  .arg(fmt(row.toolMs / row.inprocMs, 2))
                  .arg(fmt(row.toolRssMb, 0))
                  .arg(fmt(limit, 0))
                  .arg(row.frameMs ? ms(*row.frameMs) : dash)
                  .arg(row.sortIdMs ? ms(*row.sortIdMs) : dash)
                  .arg(row.sortSqlMs ? ms(*row.sortSqlMs) : dash));
        rows.push_back(row);
    }

    print(QString());
    print(QStringLiteral("Targets (each a ratio to its limit; ≤ 1 meets it):"));
    bool allMet = true;
    for (const Row &r : rows) {
        if (!r.error.isEmpty()) {
            allMet = false;
            continue;
        }
        const QString name = QStringLiteral("%1 × %2%3")
                                 .arg(QLocale::c().toString(r.c.sessions))
                                 .arg(r.c.statementBytes == 4096 ? QStringLiteral("4 KB") : QStringLiteral("200 B"))
                                 .arg(r.c.blocked ? QStringLiteral(", 10 % blocked") : QString());
        QStringList parts;
        // Records one target as value / limit. Any ratio above 1.0 clears allMet, and the ratio is
        // appended to this case's line with two decimals.
        const auto check = [&](const QString &what, double value, double limit) {
            const double ratio = value / limit;
            allMet = allMet && ratio <= 1.0;
            parts << QStringLiteral("%1 %2").arg(what, fmt(ratio, 2));
        };
        // The tool-to-bsqldb target applies only to unblocked 4 KB cases with at least 10,000
        // sessions.
        if (r.c.statementBytes == 4096 && r.c.sessions >= 10000 && !r.c.blocked) {
            check(QStringLiteral("tool/bsqldb÷1.10"), r.toolMs / r.bsqldbMs, 1.10);
        }
        // The fetch against the server's own time, and the report's cost on top of it.
        const bool large = r.c.sessions == 50000 || (r.c.sessions == 10000 && r.c.statementBytes == 4096);
        if (large && !r.c.blocked) {
            const double goal = r.c.statementBytes == 4096 ? 3.0 : 2.5;
            check(QStringLiteral("in-process/stand-in÷%1").arg(goal), r.inprocMs / r.standinMs, goal);
            check(QStringLiteral("tool/in-process÷1.3"), r.toolMs / r.inprocMs, 1.3);
        }
        if (r.c.sessions == 50000 && r.c.blocked) {
            // Building the forest may take at most a twentieth of the fetch time; a 2,000 ms fetch
            // allows 100 ms.
            check(QStringLiteral("forest÷(fetch/20)"), r.forestMs, r.inprocMs / 20);
            parts << QStringLiteral("(forest %1 ms for %2 rows)").arg(fmt(r.forestMs, 1)).arg(r.rows);
        }
        if (r.c.sessions >= 10000)
            check(QStringLiteral("memory"), r.toolRssMb, 1.5 * r.payloadMb + emptyRssMb);
        // These window targets need frameMs, which only unblocked cases have, and apply only at
        // 50,000 sessions.
        if (r.c.sessions == 50000 && r.frameMs && r.windowFetchMs) {
            check(QStringLiteral("first frame÷(fetch/10)"), *r.frameMs, *r.windowFetchMs / 10);
            check(QStringLiteral("sort 进程ID÷(fetch/4)"), *r.sortIdMs, *r.windowFetchMs / 4);
            check(QStringLiteral("sort SQL÷(fetch/4)"), *r.sortSqlMs, *r.windowFetchMs / 4);
        }
        // Cases without an applicable target, such as 10 or 1,000 sessions, print no line. Failed
        // rows print nothing here but still clear allMet.
        if (!parts.isEmpty())
            print(QStringLiteral("- %1: %2").arg(name, parts.join(QStringLiteral(", "))));
    }
    print(allMet ? QStringLiteral("All targets met.") : QStringLiteral("Some targets missed."));
    // After the table, the other groups run once each in this fixed order; the enrichment and TLS
    // groups run only through their *Only flags.
    runStartupBenchmarks(setup, o.startupRuns);
    runDbccMessages(setup, largest);
    runLiveBenchmarks(setup);
    runRecordBenchmark(setup, o.recordServers, o.recordSeconds, o.recordIncidents, o.recordCapMegabytes);
    runMetricsBenchmarks(setup, o.metricsServers, o.metricsSeconds);
    runDeadlockBenchmark(setup);
    runPlanBenchmark(setup);
    runTeamBenchmark(setup, o.teamServers, o.teamPerServerDay);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // The child modes are matched before QCoreApplication is created, because each child builds
    // its own application object. The argc bounds make sure argv[2] exists, and argv[3] too for
    // --cancel.
    if (argc >= 2 && std::strcmp(argv[1], "--plan-tab") == 0)
        return runPlanTabChild(argc, argv);
    if (argc >= 3 && std::strcmp(argv[1], "--deadlock-read") == 0)
        return runDeadlockReadChild(argc, argv);
    if (argc >= 3 && std::strcmp(argv[1], "--fetch") == 0)
        return runFetchChild(argc, argv);
    if (argc >= 3 && std::strcmp(argv[1], "--window") == 0)
        return runWindowChild(argc, argv);
    if (argc >= 3 && std::strcmp(argv[1], "--history-window") == 0)
        return runHistoryWindowChild(argc, argv);
    if (argc >= 3 && std::strcmp(argv[1], "--stall") == 0)
        return runStallChild(argc, argv);
    if (argc >= 4 && std::strcmp(argv[1], "--cancel") == 0)
        return runCancelChild(argc, argv);

    QCoreApplication app(argc, argv);
    BenchOptions o;
    char self[4096];
    // The runner's own path is needed to start its children. readlink writes no terminator, so the
    // string is built from exactly n bytes.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return 1;
    o.self.assign(self, std::size_t(n));
    // A rejected command line prints the usage and exits with status 2.
    if (!parseBenchOptions(argc, argv, &o))
        return benchUsage();
    return runBenchmarks(o);
}
