#include "live.h"

#include "benchutil.h"
#include "standinserver.h"

#include <QFile>
#include <QLocale>
#include <QStringList>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

bool writeFile(const QString &path, const QString &text)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(text.toUtf8()) >= 0;
}

QString generatedScenario(const QString &password, int count, int statementBytes)
{
    return QStringLiteral(R"({"logins": [{"user": "sa", "password": "%1"}],
 "procedures": {"p_lockinfo": "standard"}, "include_connections": false,
 "generate": {"count": %2, "statement_bytes": %3, "seed": 7}})")
        .arg(password)
        .arg(count)
        .arg(statementBytes);
}

// The lock query's exec answered only after a minute; with `ignoreAttention` the server
// neither obeys nor acknowledges a cancel meanwhile.
QString hangingScenario(const QString &password, bool ignoreAttention)
{
    return QStringLiteral(R"({"logins": [{"user": "sa", "password": "%1"}],
 "procedures": {"p_lockinfo": "standard"},
 "faults": {"delay_ms": {"exec": 60000}, "ignore_attention": %2},
 "sessions": [{"spid": 52, "kpid": 4364, "loginame": "app_user", "login_time": "2026-12-13 09:52:04.924", "inputbuffer": "select 1"}]})")
        .arg(password, ignoreAttention ? QStringLiteral("true") : QStringLiteral("false"));
}

QString checked(bool met)
{
    return met ? QStringLiteral("met") : QStringLiteral("MISSED");
}

bool measureStall(const BenchSetup &s)
{
    const QString scenario = s.dir + QStringLiteral("/live-50000-4096.json");
    StandinServer standin;
    standin.setProgram(QString::fromStdString(s.standin));
    standin.setLogged(false);
    QString error;
    if (!writeFile(scenario, generatedScenario(s.password, 50000, 4096)) || !standin.start(scenario, &error)) {
        print(QStringLiteral("- event-loop stall: the stand-in did not start: %1").arg(error));
        return false;
    }
    const int runs = std::max(1, std::min(s.repeat, 3));
    std::vector<double> gap, fetch, reset, apply, paint;
    std::string slowest;
    for (int i = 0; i < runs; ++i) {
        const RunResult r = runProcess({s.self, "--stall", "127.0.0.1," + std::to_string(standin.port())},
                                       s.toolEnv, {}, true, true);
        if (r.status != 0 || field(r.out, "max_gap_ms") < 0) {
            print(QStringLiteral("- event-loop stall: the window's run exited %1").arg(r.status));
            return false;
        }
        gap.push_back(field(r.out, "max_gap_ms"));
        fetch.push_back(field(r.out, "fetch_ms"));
        reset.push_back(field(r.out, "reset_ms"));
        apply.push_back(field(r.out, "apply_ms"));
        paint.push_back(field(r.out, "paint_ms"));
        const std::size_t at = r.out.find("slowest=");
        if (at != std::string::npos)
            slowest = r.out.substr(at + 8, r.out.find('\n', at) - at - 8);
    }
    const double worst = *std::max_element(gap.begin(), gap.end());
    print(QStringLiteral("| event-loop stall, 50,000 × 4 KB through the window (median of %1; worst %2) | %3 | ≤ 100 | %4 |")
              .arg(runs).arg(ms(worst), ms(median(gap)), checked(median(gap) <= 100)));
    print(QStringLiteral("|   of which: fetch (worker thread) %1, hand-over of the rows %2 (model reset with sort proxy "
                         "and view %3), first paint %4 | | | |")
              .arg(ms(median(fetch)), ms(median(apply)), ms(median(reset)), ms(median(paint))));
    print(QStringLiteral("|   longest dispatches of the last run: %1 | | | |").arg(QString::fromStdString(slowest)));
    return median(gap) <= 100;
}

bool measureCancel(const BenchSetup &s, bool acknowledged)
{
    const QString scenario = s.dir + (acknowledged ? QStringLiteral("/live-cancel-ack.json")
                                                   : QStringLiteral("/live-cancel-ignored.json"));
    if (!writeFile(scenario, hangingScenario(s.password, !acknowledged)))
        return false;
    const RunResult r = runProcess({s.self, "--cancel", scenario.toStdString(), std::to_string(s.repeat)},
                                   s.toolEnv, {}, true, true);
    const std::size_t at = r.out.find("cancel_ms=");
    const double limit = acknowledged ? 500 : 2500;
    const QString what = acknowledged ? QStringLiteral("cancel, server acknowledges (Esc to idle)")
                                      : QStringLiteral("cancel, server ignores the attention (Esc to idle)");
    if (r.status != 0 || at == std::string::npos) {
        print(QStringLiteral("| %1 | failed (exit %2) | ≤ %3 | MISSED |").arg(what).arg(r.status).arg(limit));
        return false;
    }
    std::vector<double> times;
    for (const QString &t : QString::fromStdString(r.out.substr(at + 10)).trimmed().split(QLatin1Char(',')))
        times.push_back(t.toDouble());
    QStringList each;
    for (double t : times)
        each << ms(t);
    const double m = median(times);
    print(QStringLiteral("| %1, median of %2 (%3) | %4 | ≤ %5 | %6 |")
              .arg(what)
              .arg(times.size())
              .arg(each.join(QStringLiteral(", ")), ms(m))
              .arg(limit)
              .arg(checked(m <= limit)));
    return m <= limit;
}

// Ten stand-ins with the same rows, each answering its exec after `execDelayMs` (0: at
// once, so that the time is the fetch's CPU; more: a server that takes its time, as a
// real one across a network does).
bool measureTenServers(const BenchSetup &s, int execDelayMs)
{
    const int servers = 10;
    const QString scenario = s.dir + QStringLiteral("/live-10000-200-%1.json").arg(execDelayMs);
    QString json = generatedScenario(s.password, 10000, 200);
    if (execDelayMs > 0)
        json.replace(QStringLiteral("\"include_connections\""),
                     QStringLiteral("\"faults\": {\"delay_ms\": {\"exec\": %1}}, \"include_connections\"").arg(execDelayMs));
    if (!writeFile(scenario, json))
        return false;
    const QString what = execDelayMs > 0
                             ? QStringLiteral("ten stand-ins (10,000 × 200 B, exec answered after %1 ms) in one --tsv run")
                                   .arg(execDelayMs)
                             : QStringLiteral("ten stand-ins (10,000 × 200 B) in one --tsv run");
    std::vector<std::unique_ptr<StandinServer>> standins;
    std::vector<std::string> addresses;
    for (int i = 0; i < servers; ++i) {
        auto standin = std::make_unique<StandinServer>();
        standin->setProgram(QString::fromStdString(s.standin));
        standin->setLogged(false);
        QString error;
        if (!standin->start(scenario, &error)) {
            print(QStringLiteral("| %1: the stand-in did not start: %2 | | | MISSED |").arg(what, error));
            return false;
        }
        addresses.push_back("127.0.0.1," + std::to_string(standin->port()));
        standins.push_back(std::move(standin));
    }
    double cpuMs = 0;
    const auto timeRun = [&](const std::vector<std::string> &which) {
        std::vector<std::string> argv = {s.tool, "--tsv"};
        argv.insert(argv.end(), which.begin(), which.end());
        std::vector<double> times, cpu;
        for (int i = 0; i < s.repeat; ++i) {
            const RunResult r = runProcess(argv, s.toolEnv, {}, false);
            if (r.status != 0)
                return -1.0;
            times.push_back(r.ms);
            cpu.push_back(r.cpuMs);
        }
        cpuMs = median(cpu);
        return median(times);
    };
    // One untimed round first: the stand-ins warmed, the files in the page cache.
    if (timeRun(addresses) < 0) {
        print(QStringLiteral("| %1 | failed | | MISSED |").arg(what));
        return false;
    }
    std::vector<double> singles;
    double singleCpuMs = 0;
    for (const std::string &address : addresses) {
        const double t = timeRun({address});
        if (t < 0) {
            print(QStringLiteral("| --tsv against %1 alone | failed | | MISSED |").arg(QString::fromStdString(address)));
            return false;
        }
        singles.push_back(t);
        singleCpuMs = std::max(singleCpuMs, cpuMs);
    }
    const double together = timeRun(addresses);
    const double slowest = *std::max_element(singles.begin(), singles.end());
    const double fastest = *std::min_element(singles.begin(), singles.end());
    if (together < 0) {
        print(QStringLiteral("| %1 | failed | | MISSED |").arg(what));
        return false;
    }
    print(QStringLiteral("| %1, median of %2 | %3 | ≤ %4 (1.5 × %5) | %6 |")
              .arg(what)
              .arg(s.repeat)
              .arg(ms(together), ms(1.5 * slowest), ms(slowest), checked(together <= 1.5 * slowest)));
    print(QStringLiteral("|   each alone %1 to %2, the tool's CPU up to %3; all ten: ÷ slowest alone %4, the tool's CPU %5 "
                         "| | | |")
              .arg(ms(fastest), ms(slowest), ms(singleCpuMs), fmt(together / slowest, 2), ms(cpuMs)));
    return together <= 1.5 * slowest;
}

} // namespace

bool runLiveBenchmarks(const BenchSetup &setup)
{
    print(QString());
    print(QStringLiteral("The window's query, cancel, several servers (times in ms):"));
    print(QString());
    print(QStringLiteral("| measurement | value | target | |"));
    print(QStringLiteral("|---|---:|---:|---|"));
    bool met = measureStall(setup);
    met = measureCancel(setup, true) && met;
    met = measureCancel(setup, false) && met;
    met = measureTenServers(setup, 0) && met;
    met = measureTenServers(setup, 500) && met;
    print(met ? QStringLiteral("All of these targets met.") : QStringLiteral("Some of these targets missed."));
    return met;
}
