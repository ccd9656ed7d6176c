/*
 * Benchmarks logins that check the server's certificate, using certificates from TestCertificates
 * and ten TLS StandinServers that share one scenario. runTlsBenchmarks first times one --tsv run
 * against all ten against each server alone, and samples machine-wide CPU use from /proc/stat
 * around the combined run. It then times the Sampler's first good samples of nine servers, with
 * and without a Blackhole port listed first. firstSamples pumps the event loop itself while it
 * waits, so the Sampler's sampled signal can arrive. The function returns true only when both
 * targets are met.
 */
#include "tlsbench.h"

#include "sampler.h"
#include "settings.h"
#include "standinserver.h"
#include "testcertificates.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSet>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace {

// The machine's busy and total jiffies so far (/proc/stat's first line).
std::pair<qint64, qint64> cpuJiffies()
{
    // If /proc/stat can't be read, both values are 0, and the caller's totalAfter > totalBefore
    // test then reports 0 % busy.
    QFile f(QStringLiteral("/proc/stat"));
    if (!f.open(QIODevice::ReadOnly))
        return {0, 0};
    const QList<QByteArray> fields = f.readLine().simplified().split(' ');
    qint64 total = 0, idle = 0;
    // Field 0 is the "cpu" label. Fields 4 and 5 (idle and iowait) count as not busy, so user 100,
    // nice 0, system 50, idle 800, iowait 50 gives 150 busy of 1,000 total.
    for (int i = 1; i < fields.size(); ++i) {
        total += fields[i].toLongLong();
        if (i == 4 || i == 5) // idle, iowait
            idle += fields[i].toLongLong();
    }
    return {total - idle, total};
}

QString checked(bool met)
{
    return met ? QStringLiteral("met") : QStringLiteral("MISSED");
}

// A loopback port that completes TCP handshakes (the kernel's backlog) and never
// answers a byte: a server lost behind a network fault, seen from the client.
class Blackhole
{
public:
    // The zeroed address leaves port 0, so the kernel picks a free port, and getsockname reads the
    // chosen port back.
    Blackhole()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        // If any step fails, m_port stays 0, which runTlsBenchmarks counts as a failed round.
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(m_fd, 64) != 0
            || ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&a), &length) != 0)
            return;
        m_port = ntohs(a.sin_port);
    }
    ~Blackhole()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    [[nodiscard]] int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

// Milliseconds from the recorder's start until every server in `wanted` has given a
// sample that read it; -1 when that takes over `limitMs`.
double firstSamples(const Settings &settings, const QStringList &servers, const QSet<QString> &wanted, int limitMs)
{
    Sampler sampler;
    sampler.setSettings(settings);
    sampler.setInterval(5);
    sampler.setServers(servers);
    QSet<QString> read;
    QElapsedTimer clock;
    double doneMs = -1;
    // Only successful samples from wanted servers count, so the silent server's failures never end
    // the wait. Duplicates fold in the set, and doneMs is set once, at the first moment every
    // wanted server has been read.
    QObject::connect(&sampler, &Sampler::sampled, [&](const BlockingSample &sample) {
        if (sample.ok && wanted.contains(sample.server)) {
            read.insert(sample.server);
            if (read.size() == wanted.size() && doneMs < 0)
                doneMs = double(clock.nsecsElapsed()) / 1e6;
        }
    });
    // The clock starts just before the sampler, so doneMs is measured from the recorder's start.
    clock.start();
    sampler.start();
    // Each processEvents call runs for at most 5 ms. The loop ends when all wanted servers are
    // read or when limitMs passes, and in the second case doneMs stays -1.
    while (doneMs < 0 && clock.elapsed() < limitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    sampler.stop();
    return doneMs;
}

} // namespace

bool runTlsBenchmarks(const BenchSetup &s)
{
    print(QString());
    print(QStringLiteral("Logins with certificate checks (ca_file set; times in ms):"));
    print(QString());
    TestCertificates certificates;
    QString error;
    if (!certificates.make(&error)) {
        print(QStringLiteral("No certificates: %1").arg(error));
        return false;
    }
    const QString scenario = certificates.path(QStringLiteral("bench-tls.json"));
    {
        QFile f(scenario);
        if (!f.open(QIODevice::WriteOnly))
            return false;
        // 1,000 generated sessions with 200-byte statements, served over TLS with the server
        // certificate and key made above.
        f.write(QStringLiteral(R"({"logins": [{"user": "sa", "password": "%1"}],
 "procedures": {"p_lockinfo": "standard"}, "include_connections": false,
 "generate": {"count": 1000, "blocked_every": 10, "statement_bytes": 200, "seed": 7},
 "tls": {"cert": "%2", "key": "%3"}})")
                    .arg(s.password, certificates.path(QStringLiteral("server.pem")),
                         certificates.path(QStringLiteral("server.key")))
                    .toUtf8());
    }
    const int servers = 10;
    std::vector<std::unique_ptr<StandinServer>> standins;
    std::vector<std::string> addresses;
    for (int i = 0; i < servers; ++i) {
        auto standin = std::make_unique<StandinServer>();
        standin->setProgram(QString::fromStdString(s.standin));
        standin->setLogged(false);
        // If any of the ten fails to start, the whole benchmark returns false.
        if (!standin->start(scenario, &error)) {
            print(QStringLiteral("The stand-in did not start: %1").arg(error));
            return false;
        }
        addresses.push_back("127.0.0.1," + std::to_string(standin->port()));
        standins.push_back(std::move(standin));
    }
    std::map<std::string, std::string> env = s.toolEnv;
    // The tool is told to check each server's certificate against the test CA.
    env["MORVANE_CA_FILE"] = certificates.path(QStringLiteral("ca.pem")).toStdString();
    double lastCpu = 0; // the tool's user + system time, median of the last timeRun
    // Runs the tool with --tsv and the given addresses s.repeat times and returns the median wall
    // time, or -1 at the first non-zero exit; lastCpu is updated only on success.
    const auto timeRun = [&](const std::vector<std::string> &which) {
        std::vector<std::string> argv = {s.tool, "--tsv"};
        argv.insert(argv.end(), which.begin(), which.end());
        std::vector<double> times, cpu;
        for (int i = 0; i < s.repeat; ++i) {
            const RunResult r = runProcess(argv, env, {}, false);
            if (r.status != 0)
                return -1.0;
            times.push_back(r.ms);
            cpu.push_back(r.cpuMs);
        }
        lastCpu = median(cpu);
        return median(times);
    };
    print(QStringLiteral("| measurement | value | target | |"));
    print(QStringLiteral("|---|---:|---:|---|"));
    // This first combined run only checks that all ten logins succeed, and its time is discarded.
    if (timeRun(addresses) < 0) {
        print(QStringLiteral("| ten TLS-checked stand-ins in one --tsv run | failed | | MISSED |"));
        return false;
    }
    std::vector<double> singles;
    double singlesCpu = 0;
    for (const std::string &address : addresses) {
        // A failed single run pushes -1, and the fastest > 0 test below turns that into a miss.
        singles.push_back(timeRun({address}));
        singlesCpu += lastCpu;
    }
    // Machine-wide jiffies read around the combined run give the share of all cores that were busy
    // while it ran.
    const auto [busyBefore, totalBefore] = cpuJiffies();
    const double together = timeRun(addresses);
    const auto [busyAfter, totalAfter] = cpuJiffies();
    const double togetherCpu = lastCpu;
    // For example, 300 busy out of 1,200 total jiffies is 25 % busy.
    const double busy = totalAfter > totalBefore ? double(busyAfter - busyBefore) / double(totalAfter - totalBefore) : 0;
    const double slowest = *std::max_element(singles.begin(), singles.end());
    const double fastest = *std::min_element(singles.begin(), singles.end());
    // Met when all ten together take at most 1.5 times the slowest single run: a slowest of 80 ms
    // allows 120 ms.
    const bool tenMet = together > 0 && fastest > 0 && together <= 1.5 * slowest;
    print(QStringLiteral("| ten TLS-checked stand-ins (1,000 × 200 B) in one --tsv run, median of %1 | %2 | ≤ %3 (1.5 × %4) | %5 |")
              .arg(s.repeat)
              .arg(ms(together), ms(1.5 * slowest), ms(slowest), checked(tenMet)));
    print(QStringLiteral("|   each alone %1 to %2; all ten ÷ slowest alone %3; the machine's cores busy %4 % of the ten's runs;"
                         " the tool's CPU for all ten %5, for the ten alone summed %6 | | | |")
              .arg(ms(fastest), ms(slowest), fmt(together / slowest, 2), fmt(100 * busy, 0), ms(togetherCpu), ms(singlesCpu)));

    // The recorder: nine TLS-checked stand-ins, with and without a server that never
    // answers (login time-out 5 s) listed first.
    Settings settings = Settings::load();
    settings.user = QStringLiteral("sa");
    settings.password = s.password;
    settings.caFile = certificates.path(QStringLiteral("ca.pem"));
    // The 5 s login time-out bounds how long the silent server can hold up its own login.
    settings.loginTimeoutSeconds = 5;
    QStringList nine;
    for (int i = 0; i < 9; ++i)
        nine << QString::fromStdString(addresses[std::size_t(i)]);
    // wanted holds only the nine, so no sample from the silent server is ever waited for.
    const QSet<QString> wanted(nine.begin(), nine.end());
    std::vector<double> plain, beside;
    bool failed = false;
    for (int r = 0; r < s.repeat; ++r) {
        const double a = firstSamples(settings, nine, wanted, 20000);
        // Each round gets a fresh Blackhole on a new kernel-chosen port, closed when the round
        // ends.
        Blackhole hole;
        const double b = firstSamples(settings, QStringList{QStringLiteral("127.0.0.1,%1").arg(hole.port())} + nine,
                                      wanted, 20000);
        // One round that timed out, or that had no Blackhole port, marks the whole measurement
        // failed.
        failed = failed || a < 0 || b < 0 || hole.port() == 0;
        plain.push_back(a);
        beside.push_back(b);
    }
    const double withoutHole = median(plain), withHole = median(beside);
    // Its login time-out is 5 s: anything near it means the others waited for it.
    const bool holeMet = !failed && withHole <= 1.5 * withoutHole + 100;
    print(QStringLiteral("| --record's first samples of nine TLS-checked stand-ins beside one that never answers "
                         "(listed first, login time-out 5 s), median of %1 | %2 | ≤ %3 (1.5 × %4 without it, + 100) | %5 |")
              .arg(s.repeat)
              .arg(ms(withHole), ms(1.5 * withoutHole + 100), ms(withoutHole), checked(holeMet)));
    for (auto &standin : standins)
        standin->stop();
    // The section passes only if both the ten-server target and the silent-server target were met.
    return tenMet && holeMet;
}
