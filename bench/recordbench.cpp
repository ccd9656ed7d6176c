#include "recordbench.h"

#include "historystore.h"
#include "recorder.h"
#include "standinserver.h"
#include "synthetichistory.h"

#include <QCoreApplication>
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

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5))];
}

// 1,000 sessions; every 20th blocked (5 %) by an earlier one, chains of any depth; every
// 20 s the next phase: other chains, then nothing blocked, then chains again.
QByteArray scenario(const QString &password, int sessions)
{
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

} // namespace

void runRecordBenchmark(const BenchSetup &setup, int servers, int seconds, int incidents)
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
        HistoryStore empty;
        QString error;
        const QString emptyPath = setup.dir + QStringLiteral("/empty/history.sqlite");
        if (empty.open(emptyPath, &error)) {
            empty.close();
            emptyBytes = QFileInfo(emptyPath).size();
        }
    }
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
    QTimer::singleShot(seconds * 1000, [] { QCoreApplication::quit(); });
    QCoreApplication::exec();
    recorder.stop();
    const double elapsed = double(wall.elapsed()) / 1000.0;
    const double cpu = cpuSeconds() - cpuBefore;
    // Closing the last connection checkpoints the WAL into the file.
    owned.reset();
    qint64 bytes = -emptyBytes;
    for (const char *suffix : {"", "-wal"})
        bytes += QFileInfo(path + QLatin1String(suffix)).size();
    qint64 sampleStatements = 0;
    qint64 allStatements = 0;
    for (const auto &s : standins) {
        const QByteArray log = s->log();
        sampleStatements += log.count("blocked > 0)");
        allStatements += log.count("\"kind\":\"batch\"");
    }
    standins.clear();

    print(QStringLiteral("| samples (failed) | recorder CPU, % of one core | statements per sample, nothing blocked | "
                         "statements per sample, all | SQLite write per sample p50 / p99 ms | history growth per hour |"));
    print(QStringLiteral("|---:|---:|---:|---:|---:|---:|"));
    print(QStringLiteral("| %1 (%2) | %3 | %4 | %5 (stand-ins saw %6 per sample read) | %7 / %8 | %9 MB |")
              .arg(samples)
              .arg(failed)
              .arg(fmt(100.0 * cpu / elapsed))
              .arg(quietSamples ? fmt(double(quietStatements) / quietSamples, 2) : QStringLiteral("-"))
              .arg(samples ? fmt(double(statements) / samples, 2) : QStringLiteral("-"))
              .arg(sampleStatements ? fmt(double(allStatements) / double(sampleStatements), 2) : QStringLiteral("-"))
              .arg(fmt(percentile(writeMs, 0.5), 2))
              .arg(fmt(percentile(writeMs, 0.99), 2))
              .arg(fmt(double(bytes) / 1e6 * 3600.0 / elapsed, 1)));

    if (incidents <= 0)
        return;
    // A year of history, then the 24-hour listing as a user runs it.
    const QString state = setup.dir + QStringLiteral("/year");
    QElapsedTimer made;
    made.start();
    QString error;
    if (!writeSyntheticHistory(state + QStringLiteral("/morvane/history.sqlite"), QDateTime::currentDateTimeUtc(), 365,
                               incidents, 50, &error)) {
        print(QStringLiteral("synthetic history failed: %1").arg(error));
        return;
    }
    const double makeSeconds = double(made.elapsed()) / 1000.0;
    std::map<std::string, std::string> env = setup.toolEnv;
    env["XDG_STATE_HOME"] = state.toStdString();
    std::vector<double> times;
    std::vector<double> cpuTimes;
    int lines = 0;
    for (int i = 0; i < 21; ++i) {
        const RunResult r = runProcess({setup.tool, "--history", "--since", "24h"}, env, std::string(), true);
        times.push_back(r.ms);
        cpuTimes.push_back(r.cpuMs);
        lines = int(std::count(r.out.begin(), r.out.end(), '\n'));
    }
    const qint64 yearBytes = QFileInfo(state + QStringLiteral("/morvane/history.sqlite")).size()
                             + QFileInfo(state + QStringLiteral("/morvane/history.sqlite-wal")).size();
    print(QString());
    print(QStringLiteral("| synthetic year | file | made in | `--history --since 24h`, median of 21: wall / CPU | lines printed |"));
    print(QStringLiteral("|---:|---:|---:|---:|---:|"));
    print(QStringLiteral("| %1 incidents | %2 MB | %3 s | %4 / %5 | %6 |")
              .arg(incidents)
              .arg(fmt(double(yearBytes) / 1e6, 1))
              .arg(fmt(makeSeconds, 1))
              .arg(ms(median(times)), ms(median(cpuTimes)))
              .arg(lines));
}
