#include "dbccmessages.h"

#include "rawtds.h"
#include "standinserver.h"

#include <QFile>
#include <QLocale>

namespace {

// Median in-process fetch and stand-in time for one generated scenario; false on failure.
bool timeFetch(const BenchSetup &o, const QString &scenarioPath, double *fetchMs, double *cpuMs,
               double *standinMs, int *rows)
{
    StandinServer standin;
    standin.setProgram(QString::fromStdString(o.standin));
    standin.setLogged(false);
    if (!standin.start(scenarioPath))
        return false;
    const std::string address = "127.0.0.1," + std::to_string(standin.port());
    if (!drainBatch(standin.port(), QStringLiteral("sa"), o.password, QStringLiteral("exec p_lockinfo")).ok)
        return false;
    std::vector<double> fetch, cpu, server;
    for (int i = 0; i < o.repeat; ++i) {
        const RawReply raw = drainBatch(standin.port(), QStringLiteral("sa"), o.password, QStringLiteral("exec p_lockinfo"));
        const RunResult f = runProcess({o.self, "--fetch", address}, o.toolEnv, {}, true, true);
        if (!raw.ok || f.status != 0)
            return false;
        server.push_back(raw.milliseconds);
        fetch.push_back(field(f.out, "ms"));
        cpu.push_back(f.cpuMs);
        *rows = int(field(f.out, "rows"));
    }
    *fetchMs = median(fetch);
    *cpuMs = median(cpu);
    *standinMs = median(server);
    return true;
}

} // namespace

void runDbccMessages(const BenchSetup &o, int sessions)
{
    print(QString());
    print(QStringLiteral("DBCC messages, %1 sessions × 200 B, nothing blocked (every session listed); medians of %2 runs:")
              .arg(QLocale::c().toString(sessions)).arg(o.repeat));
    print(QString());
    print(QStringLiteral("| messages | rows | stand-in | in-process | in-process CPU |"));
    print(QStringLiteral("|---|---:|---:|---:|---:|"));
    double quietMs = 0, quietCpuMs = 0;
    for (const bool messages : {false, true}) {
        const QString path = QStringLiteral("%1/dbcc-%2.json").arg(o.dir).arg(messages);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            return;
        f.write(QStringLiteral(R"({"logins": [{"user": "sa", "password": "%1"}],
 "procedures": {"p_lockinfo": "standard"}, "include_connections": false, "dbcc_no_infomsgs": %2,
 "generate": {"count": %3, "statement_bytes": 200, "gone_every": %4, "seed": 7}})")
                    .arg(o.password, messages ? QStringLiteral("false") : QStringLiteral("true"))
                    .arg(sessions).arg(messages ? 100 : 0)
                    .toUtf8());
        f.close();
        double fetchMs = 0, cpuMs = 0, standinMs = 0;
        int rows = 0;
        const QString what = messages ? QStringLiteral("%1 × 2528, %2 × 7955")
                                            .arg(QLocale::c().toString(sessions - sessions / 100))
                                            .arg(QLocale::c().toString(sessions / 100))
                                      : QStringLiteral("none");
        if (!timeFetch(o, path, &fetchMs, &cpuMs, &standinMs, &rows)) {
            print(QStringLiteral("| %1 | failed | | | |").arg(what));
            return;
        }
        print(QStringLiteral("| %1 | %2 | %3 | %4 | %5 |")
                  .arg(what, QLocale::c().toString(rows), ms(standinMs), ms(fetchMs), ms(cpuMs)));
        if (!messages) {
            quietMs = fetchMs;
            quietCpuMs = cpuMs;
        } else {
            print(QStringLiteral("\nWith the messages ÷ without: in-process %1, its CPU %2")
                      .arg(fmt(fetchMs / quietMs, 2), fmt(cpuMs / quietCpuMs, 2)));
        }
    }
}

