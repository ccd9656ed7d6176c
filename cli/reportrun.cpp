#include "reportrun.h"

#include "chainreport.h"
#include "clientconfig.h"
#include "logicalserver.h"
#include "plancommand.h"
#include "queryrunner.h"
#include "report.h"
#include "resultset.h"
#include "sqltext.h"

#include <QBuffer>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t g_stop = 0;

// The first Ctrl+C stops the run: every server is cancelled once and nothing new starts.
// A second one, or SIGTERM, ends the process at once, as the signal's default would
// (the shell sees 130 or 143), leaving no configuration file of the client library behind.
void onStopSignal(int number)
{
    if (number == SIGINT && !g_stop) {
        g_stop = 1;
        return;
    }
    ClientConfiguration::removeFilesInSignalHandler();
    signal(number, SIG_DFL);
    raise(number);
}

void installStopHandlers()
{
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int terminalWidth()
{
    winsize size{};
    if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    bool ok = false;
    const int columns = qEnvironmentVariableIntValue("COLUMNS", &ok);
    return ok ? columns : 0;
}

const QString timeFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz");

// Runs the lock query against every address, at most eight at a time; stops early (with
// the running ones cancelled) when interrupted.
QVector<QueryResultPtr> queryAll(std::vector<std::unique_ptr<QueryRunner>> &runners,
                                 const QStringList &addresses, bool withWaits)
{
    QVector<QueryResultPtr> results(addresses.size());
    QEventLoop loop;
    int next = 0;
    int running = 0;
    const QString script = Sql::creationScript();
    const auto launch = [&](QueryRunner *runner) {
        if (next >= addresses.size() || g_stop)
            return;
        runner->setProperty("index", next);
        runner->start(addresses[next++], script, withWaits);
        ++running;
    };
    std::vector<QMetaObject::Connection> connections;
    for (auto &runner : runners) {
        QueryRunner *r = runner.get();
        connections.push_back(QObject::connect(r, &QueryRunner::finished, &loop, [&, r](QueryResultPtr result) {
            results[r->property("index").toInt()] = result;
            --running;
            launch(r);
            if (running == 0)
                loop.quit();
        }));
    }
    for (auto &runner : runners)
        launch(runner.get());
    QTimer interrupted;
    QObject::connect(&interrupted, &QTimer::timeout, &loop, [&] {
        if (!g_stop)
            return;
        interrupted.stop();
        for (auto &runner : runners)
            runner->cancel();
    });
    interrupted.start(50);
    if (running > 0)
        loop.exec();
    for (const auto &c : connections)
        QObject::disconnect(c);
    return results;
}

// Waits until `deadline` or an interrupt.
void pause(const QDeadlineTimer &deadline)
{
    while (!g_stop && !deadline.hasExpired()) {
        const qint64 left = qMin<qint64>(deadline.remainingTime(), 100);
        if (left > 0)
            usleep(useconds_t(left * 1000));
    }
}

// Puts the databases of each Azure SQL Database logical server reached in master in
// its place, as HOST[,PORT]/DATABASE; true when an address changed. A master that
// could not list them is said on stderr and its address dropped (`failed` set).
bool expandLogicalServers(QStringList *addresses, const QVector<QueryResultPtr> &results, bool *failed)
{
    bool changed = false;
    QStringList expanded;
    for (int i = 0; i < addresses->size(); ++i) {
        const QueryResultPtr &result = i < results.size() ? results[i] : QueryResultPtr();
        if (!result || !result->logicalServer || result->outcome) {
            expanded << addresses->at(i);
            continue;
        }
        changed = true;
        if (result->logicalError) {
            *failed = true;
            std::fprintf(stderr, "morvane: %s: %s\n", qPrintable(addresses->at(i)),
                         logicalServerHint(*result->logicalError).toUtf8().constData());
            continue;
        }
        if (result->logicalDatabases.isEmpty())
            std::fprintf(stderr, "morvane: %s: 这个 Azure SQL Database 逻辑服务器上没有联机的用户数据库。\n",
                         qPrintable(addresses->at(i)));
        for (const QString &database : result->logicalDatabases)
            expanded << databaseAddress(addresses->at(i), database);
    }
    *addresses = expanded;
    return changed;
}

} // namespace

int runReports(const ReportRequest &request)
{
    g_stop = 0;
    installStopHandlers();
    const bool watching = request.watchSeconds > 0;
    QStringList addresses = request.addresses;
    bool several = addresses.size() > 1;
    const bool withWaits = request.mode == ReportRequest::Tree || request.mode == ReportRequest::Json;
    const TsvTarget tsvTarget = isatty(STDOUT_FILENO) ? TsvTarget::Terminal : TsvTarget::File;
    const bool redraw = watching && isatty(STDOUT_FILENO)
                     && (request.mode == ReportRequest::Print || request.mode == ReportRequest::Tree);

    std::vector<std::unique_ptr<QueryRunner>> runners;
    const auto addRunners = [&] {
        while (runners.size() < std::size_t(qMin(8, int(addresses.size())))) {
            runners.push_back(std::make_unique<QueryRunner>());
            runners.back()->setSettings(request.settings);
        }
    };
    addRunners();

    QFile out;
    if (!out.open(stdout, QIODevice::WriteOnly | QIODevice::Unbuffered))
        return 1;
    bool failed = false;
    bool headerWritten = false;
    for (int n = 0; !g_stop && (request.count <= 0 || n < request.count); ++n) {
        const QDeadlineTimer next(qint64(request.watchSeconds * 1000));
        QVector<QueryResultPtr> results = queryAll(runners, addresses, withWaits);
        if (!g_stop && n == 0 && expandLogicalServers(&addresses, results, &failed)) {
            if (addresses.isEmpty())
                break;
            several = addresses.size() > 1;
            addRunners();
            results = queryAll(runners, addresses, withWaits);
        }
        if (g_stop)
            break;
        const QString snapshotTime = QDateTime::currentDateTime().toString(timeFormat);
        QByteArray text;
        if (redraw)
            text += "\x1b[H\x1b[2J";
        else if (watching && (request.mode == ReportRequest::Print || request.mode == ReportRequest::Tree))
            text += (n > 0 ? "\n=== " : "=== ") + snapshotTime.toUtf8() + " ===\n";
        for (int i = 0; i < results.size(); ++i) {
            const QString &address = addresses[i];
            const QueryResultPtr &result = results[i];
            const QString prefix = several ? address + QStringLiteral(": ") : QString();
            if (!result || result->cancelled)
                continue;
            if (result->outcome) {
                failed = true;
                out.write(text);
                text.clear();
                std::fprintf(stderr, "%s\n", terminalLines(prefix + errorText(*result->outcome)).toUtf8().constData());
                continue;
            }
            for (const QString &warning : result->snapshot.warnings())
                std::fprintf(stderr, "morvane: %s\n", terminalLines(prefix + warning).toUtf8().constData());
            ResultSet qry(nullptr);
            qry.showRows(std::move(result->rows));
            switch (request.mode) {
            case ReportRequest::Print:
            case ReportRequest::Tree:
                if (several)
                    text += "== " + address.toUtf8() + " ==\n";
                text += (request.mode == ReportRequest::Print ? formatTable(qry, terminalWidth())
                                                             : formatTree(qry, result->snapshot, terminalWidth()))
                            .toUtf8();
                break;
            case ReportRequest::Json: {
                QByteArray line = jsonReport(qry, result->snapshot, address);
                // The plans go last in the object, so the members before them stay as they are.
                if (request.plans && line.endsWith("}\n"))
                    line.insert(line.size() - 2, headPlansJson(*runners.front(), address, result->snapshot));
                text += line;
                break;
            }
            case ReportRequest::Tsv: {
                if (!watching && !several) {
                    out.write(text);
                    text.clear();
                    writeTsv(qry, &out, tsvTarget);
                    break;
                }
                QByteArray lines;
                QBuffer buffer(&lines);
                buffer.open(QIODevice::WriteOnly);
                writeTsv(qry, &buffer, tsvTarget);
                // Columns of their own go in front of every line; the header once.
                QStringList frontFields;
                QStringList headerFields;
                if (watching) {
                    frontFields << snapshotTime;
                    headerFields << QStringLiteral("snapshot_time");
                }
                if (several) {
                    frontFields << address;
                    headerFields << QStringLiteral("server");
                }
                // tsvLine() ends with a newline; here a tab joins the row that follows.
                QByteArray front = tsvLine(frontFields, tsvTarget);
                QByteArray headerFront = tsvLine(headerFields, tsvTarget);
                front.back() = '\t';
                headerFront.back() = '\t';
                const QList<QByteArray> split = lines.split('\n');
                for (int l = 0; l < split.size(); ++l) {
                    if (l == split.size() - 1 && split[l].isEmpty())
                        break;
                    if (l == 0) {
                        if (!headerWritten)
                            text += headerFront + split[l] + '\n';
                        headerWritten = true;
                        continue;
                    }
                    text += front + split[l] + '\n';
                }
                break;
            }
            }
        }
        out.write(text);
        if (!watching || (request.count > 0 && n + 1 >= request.count))
            break;
        pause(next);
    }
    if (redraw)
        out.write("\n");
    // Ctrl+C ends a watch as designed; a single snapshot it cut short is not a success.
    if (g_stop && !watching)
        return InterruptedExit;
    return failed ? 1 : 0;
}
