// The soak: consecutive lock queries in one process against the stand-in, printing
// peak and current memory and open descriptors after 100 and after the last query.
//   morvane-soak [QUERIES] [SCENARIO.json | --demo]
#include "connection.h"
#include "lockquery.h"
#include "resultset.h"
#include "settings.h"
#include "sqltext.h"
#include "standinserver.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <cstdio>

namespace {

qint64 statusKb(const char *key)
{
    // Reads the first number after `key`. The line "VmRSS:   12345 kB" gives 12345. An unreadable
    // file or an absent key gives −1.
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : file.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(qstrlen(key)).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

int openDescriptors()
{
    // The count is taken minus one, for the descriptor the directory listing itself holds open.
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size()) - 1;
}

void report(int done, qint64 ms)
{
    // VmHWM is the peak resident size and VmRSS the current one. The per-query time is the mean
    // over `done` queries, and 0 before any.
    std::printf("after %5d queries: peak RSS %7lld KiB, RSS %7lld KiB, open fds %3d, %6.2f ms/query\n", done,
                statusKb("VmHWM:"), statusKb("VmRSS:"), openDescriptors(), done ? double(ms) / done : 0.0);
    // Flushing makes each report appear at once even when stdout is a pipe.
    std::fflush(stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // Defaults to 2,000 queries, and to the built-in demo scenario when no scenario file is given.
    const int total = args.size() > 1 ? args.at(1).toInt() : 2000;
    const QString scenario = args.size() > 2 ? args.at(2) : QStringLiteral("--demo");

    StandinServer standin;
    standin.setLogged(false);
    QString error;
    if (!standin.start(scenario, &error)) {
        std::fprintf(stderr, "the stand-in did not start: %s\n", qPrintable(error));
        return 1;
    }
    const QString address = standin.address();

    // One connection and one result set are reused for every query, so growth in the reports
    // reflects what repeated queries leave behind.
    Connection cn;
    cn.setSettings(Settings::load());
    ResultSet qry(&cn);
    std::printf("%d lock queries against the stand-in at %s (%s)\n", total, qPrintable(address), qPrintable(scenario));
    report(0, 0);   // the baseline, before the first query
    QElapsedTimer timer;
    timer.start();
    int rows = -1;
    for (int i = 1; i <= total; ++i) {
        const Outcome outcome = runLockQuery(cn, qry, address, Sql::creationScript());
        // A non-empty Outcome means failure, and the first failure ends the soak with status 1.
        if (outcome) {
            std::fprintf(stderr, "query %d failed: %s\n", i, qPrintable(errorText(*outcome)));
            return 1;
        }
        // The row count is taken from the first query only.
        if (rows < 0)
            rows = qry.recordCount();
        // With fewer than 100 queries only the final report prints, and at exactly 100 it prints
        // once. A total of zero or less runs no queries and prints −1 rows.
        if (i == 100 || i == total)
            report(i, timer.elapsed());
    }
    std::printf("rows per query: %d\n", rows);
    cn.close();
    return 0;
}
