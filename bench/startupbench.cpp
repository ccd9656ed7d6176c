/*
 * Measures how fast the tool starts for three command lines and which Qt libraries each one loads.
 * runStartupBenchmarks writes a ten-session scenario file, starts a StandinServer on it and runs
 * each case `runs` times through runProcess. It then prints one Markdown table row per case: wall
 * median and p90, CPU median, library list and an optional target. qtLibrariesOf runs the command
 * once more with the dynamic loader's LD_DEBUG=libs logging turned on and reads the log files it
 * leaves in an ld directory under s.dir.
 */
#include "startupbench.h"

#include "standinserver.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace {

// The Qt libraries (and libdbus) one run of `argv` loads, from LD_DEBUG=libs.
QStringList qtLibrariesOf(const BenchSetup &s, const std::vector<std::string> &argv)
{
    // The loader writes its log to files whose names start with the LD_DEBUG_OUTPUT path (glibc
    // adds the process id), so the whole directory is scanned below rather than one known file.
    const QString dir = s.dir + QStringLiteral("/ld");
    QDir().mkpath(dir);
    std::map<std::string, std::string> env = s.toolEnv;
    env["LD_DEBUG"] = "libs";
    env["LD_DEBUG_OUTPUT"] = (dir + QStringLiteral("/log")).toStdString();
    // The run's result is ignored because only the log matters, so even a failing command yields
    // the libraries it initialised.
    runProcess(argv, env, std::string(), false);
    QSet<QString> names;
    // Only "calling init" lines match, so a library counts only once it has been initialised; the
    // capture keeps the file stem, for example libQt6Core.
    static const QRegularExpression init(QStringLiteral("calling init: \\S*/(libQt6\\w+|libdbus-1)\\.so"));
    for (const QString &file : QDir(dir).entryList(QDir::Files)) {
        QFile f(dir + QLatin1Char('/') + file);
        if (f.open(QIODevice::ReadOnly))
            for (const QRegularExpressionMatch &m : init.globalMatch(QString::fromUtf8(f.readAll())))
                names.insert(m.captured(1).mid(3));
        // Each log is removed after reading, so the next case's scan sees only its own run.
        f.remove();
    }
    QStringList sorted(names.begin(), names.end());
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

} // namespace

void runStartupBenchmarks(const BenchSetup &s, int runs)
{
    const QString scenario = s.dir + QStringLiteral("/startup-10.json");
    {
        QFile f(scenario);
        // Without the scenario file no server can start, so the whole section is skipped with
        // nothing printed.
        if (!f.open(QIODevice::WriteOnly))
            return;
        f.write(QStringLiteral(R"({"logins": [{"user": "sa", "password": "%1"}],
 "generate": {"count": 10, "blocked_every": 3, "statement_bytes": 100, "seed": 3}})")
                    .arg(s.password).toUtf8());
    }
    StandinServer standin;
    standin.setProgram(QString::fromStdString(s.standin));
    standin.setLogged(false);
    QString error;
    if (!standin.start(scenario, &error)) {
        print(QStringLiteral("the stand-in did not start: %1").arg(error));
        return;
    }
    const std::string address = "127.0.0.1," + std::to_string(standin.port());

    print(QStringLiteral("\n### Start-up: %1 runs each\n").arg(runs));
    print(QStringLiteral("| command | wall median / p90 | CPU (user + system) median | Qt libraries loaded | target |"));
    print(QStringLiteral("|---|---:|---:|---|---:|"));
    // A target of 0 means none, and that case's last column stays empty.
    const struct
    {
        const char *name;
        std::vector<std::string> argv;
        double targetMs;
    } cases[] = {
        {"`morvane --version`", {s.tool, "--version"}, 30},
        {"`morvane --help`", {s.tool, "--help"}, 0},
        {"`morvane --tsv` of 10 sessions", {s.tool, "--tsv", address}, 0},
    };
    for (const auto &c : cases) {
        std::vector<double> wall;
        std::vector<double> cpu;
        for (int i = 0; i < runs; ++i) {
            const RunResult r = runProcess(c.argv, s.toolEnv, std::string(), false);
            // One failing run ends the whole benchmark, so the table stops at the case before.
            if (r.status != 0) {
                print(QStringLiteral("%1 exited %2").arg(QString::fromLatin1(c.name)).arg(r.status));
                return;
            }
            wall.push_back(r.ms);
            cpu.push_back(r.cpuMs);
        }
        std::sort(wall.begin(), wall.end());
        // The sorted times are indexed at 0.9 × size, clamped to the last index: 10 runs pick
        // index 9 (the slowest), and 20 runs pick index 18.
        const double p90 = wall[std::min(wall.size() - 1, std::size_t(0.9 * double(wall.size())))];
        const double mid = median(wall);
        print(QStringLiteral("| %1 | %2 / %3 ms | %4 ms | %5 | %6 |")
                  .arg(QString::fromLatin1(c.name), ms(mid), ms(p90), ms(median(cpu)),
                       qtLibrariesOf(s, c.argv).join(QStringLiteral(", ")),
                       c.targetMs > 0 ? QStringLiteral("≤ %1 ms wall: %2")
                                            .arg(c.targetMs)
                                            .arg(mid <= c.targetMs ? QStringLiteral("met") : QStringLiteral("MISSED"))
                                      : QString()));
    }
}
