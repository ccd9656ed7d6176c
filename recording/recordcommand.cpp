/*
 * Runs recording mode. Options are parsed and merged with the settings file, where the command
 * line wins. Everything is validated before a Recorder is built. Its signals are then wired to
 * lines on stdout, to stderr, to an optional metrics publisher on its own thread and to desktop
 * notifications. The event loop runs until a stop signal. After that the recorder is stopped
 * first, which closes open incidents, and the metrics thread is ended before the publisher
 * flushes. A bounded wait then lets running alert programs finish. Settings errors return 2, an
 * endpoint that cannot listen returns 1, and usage errors return whatever commandUsage returns.
 */
#include "recordcommand.h"

#include "alertcommand.h"
#include "blockingforest.h"
#include "desktopnotifier.h"
#include "filedescriptors.h"
#include "historycommand.h"
#include "incidenttext.h"
#include "metricsendpoint.h"
#include "metricspublisher.h"
#include "report.h"
#include "recorder.h"
#include "settings.h"
#include "stopsignals.h"
#include "teamsettings.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

void printLine(const QString &line)
{
    // stdout is fully buffered when it is not a terminal, so each line is flushed at once for a
    // reader at the other end of a pipe.
    std::fputs((line + QLatin1Char('\n')).toUtf8().constData(), stdout);
    std::fflush(stdout);
}

} // namespace

int runRecordCommand(const QStringList &arguments)
{
    QCommandLineParser parser;
    // Lets "-record" be read as "--record" instead of as the letters r, e, c, o, r, d.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption record(QStringLiteral("record"));
    const QCommandLineOption interval(QStringLiteral("interval"), QString(), QStringLiteral("SECONDS"));
    const QCommandLineOption alertCommand(QStringLiteral("alert-command"), QString(), QStringLiteral("PROGRAM"));
    const QCommandLineOption metricsListen(QStringLiteral("metrics-listen"), QString(), QStringLiteral("HOST:PORT"));
    const QCommandLineOption metricsTextfile(QStringLiteral("metrics-textfile"), QString(), QStringLiteral("PATH"));
    const QCommandLineOption historyUrl(QStringLiteral("history-url"), QString(), QStringLiteral("URL"));
    parser.addOptions({record, interval, alertCommand, metricsListen, metricsTextfile, historyUrl});
    // parse, unlike process, does not exit on an unknown option; it hands back error text for
    // commandUsage.
    if (!parser.parse(arguments))
        return commandUsage(parser.errorText());
    // A file-size limit (ulimit -f) fails a write with EFBIG, as a full disk does, instead
    // of ending the recorder; what was not written is written once it can be.
    std::signal(SIGXFSZ, SIG_IGN);
    // Each server takes a few descriptors; the usual soft limit of 1024 is not the hard one.
    filedescriptors::raiseSoftLimit();
    const Settings settings = Settings::load();
    // A value that does not parse would silently leave its default in force.
    if (!settings.invalid.isEmpty()) {
        for (const QString &bad : settings.invalid)
            std::fprintf(stderr, "morvane: %s: 这项设置的值无法解析：%s\n", Settings::filePath().toUtf8().constData(),
                         oneLine(bad).toUtf8().constData());
        return 2;
    }
    // Servers given on the command line replace the settings' list; the two lists are not merged.
    QStringList servers = parser.positionalArguments();
    if (servers.isEmpty())
        servers = settings.recordServers;
    if (servers.isEmpty())
        return commandUsage(QStringLiteral("--record needs at least one ADDRESS (or [record] servers in the settings file)"));
    double seconds = settings.recordIntervalSeconds;
    if (parser.isSet(interval)) {
        bool ok = false;
        seconds = parser.value(interval).toDouble(&ok);
        if (!ok || seconds < Sampler::minimumInterval || seconds > Sampler::maximumInterval)
            return commandUsage(QStringLiteral("--interval takes the seconds between samples (1 to 3600)"));
    }

    std::optional<HistoryForwarder::Config> team;
    // An option given with an empty URL means the same as none: nothing is forwarded.
    const QString teamUrl = parser.isSet(historyUrl) ? parser.value(historyUrl) : settings.historyUrl;
    if (!teamUrl.isEmpty()) {
        QString error;
        team = teamHistoryConfig(teamUrl, settings, &error);
        if (!team)
            return commandUsage(error);
    }

    QString rulesError;
    // Failure is reported only through rulesError; any text there ends the run before the recorder
    // exists.
    const AlertRules rules = alertRules(settings, &rulesError);
    if (!rulesError.isEmpty()) {
        std::fprintf(stderr, "morvane: %s: %s\n", Settings::filePath().toUtf8().constData(), rulesError.toUtf8().constData());
        return 2;
    }

    Recorder recorder;
    // The forwarder must exist before start, because ensureStore enables the store's outbox only
    // when a forwarder is set at the moment the store opens.
    if (team)
        recorder.setTeamHistory(*team);
    recorder.sampler()->setServers(servers);
    // This must come before recorder.start(), which builds the IncidentTracker from the sampler's
    // interval.
    recorder.sampler()->setInterval(seconds);
    recorder.sampler()->setSettings(settings);
    recorder.setRetentionDays(settings.historyRetentionDays);
    // The cast to qint64 comes before the shift, so that large limits do not overflow int: 512 MB
    // becomes 536870912 bytes.
    recorder.setHistoryLimitBytes(qint64(settings.historyMaxMegabytes) << 20);
    recorder.setAlertRules(rules);
    recorder.setAlertCommand(parser.isSet(alertCommand) ? parser.value(alertCommand) : settings.alertCommand);
    recorder.setDeadlockSeconds(settings.recordDeadlockSeconds);
    recorder.setOldestTransactionSeconds(settings.recordOldestTransactionSeconds);
    QObject::connect(&recorder, &Recorder::incidentEvent, [](const IncidentTracker::Event &event) {
        // Updated events are not printed; every other kind of event prints one line.
        if (event.kind != IncidentTracker::Event::Updated)
            printLine(incidentLine(event));
    });
    const auto toStderr = [](const QString &text) {
        std::fprintf(stderr, "morvane: %s\n", terminalLines(text).toUtf8().constData());
    };
    QObject::connect(&recorder, &Recorder::warning, toStderr);
    QObject::connect(&recorder, &Recorder::notice, toStderr);
    QObject::connect(&recorder, &Recorder::alert, [](const Alert &a) {
        QString line = QStringLiteral("%1  %2  %3 %4  最长等待 %5")
                           .arg(shownTime(QDateTime::currentDateTimeUtc()), oneLine(a.incident.server),
                                a.kind == Alert::Fired ? QStringLiteral("告警") : QStringLiteral("已解除"),
                                incidentNumber(a.incident))
                           .arg(readableWait(a.incident.peakWaitMs));
        if (a.kind == Alert::Fired)
            line += QStringLiteral("  合计等待 %1  规则 %2")
                        .arg(readableWait(a.incident.peakWaitSumMs),
                             a.rules == Alert::SummedWait  ? QStringLiteral("合计等待")
                             : a.rules == Alert::LongestWait ? QStringLiteral("最长等待")
                                                             : QStringLiteral("最长等待和合计等待"));
        printLine(line);
    });

    QObject::connect(&recorder, &Recorder::deadlockAlert, [](const DeadlockAlert &a) {
        printLine(QStringLiteral("%1  %2  死锁  牺牲者 %3  对象 %4")
                      .arg(shownTime(a.deadlock.time), oneLine(a.deadlock.server), oneLine(a.deadlock.victims), oneLine(a.deadlock.objects)));
    });

    // The publisher writes its text file on a thread of its own, as the endpoint serves
    // from its own: neither waits for the history file.
    QThread metricsThread;
    // Declared after the thread, the publisher is destroyed before it; by then the thread has
    // already been stopped and waited for below.
    metricsThread.setObjectName(QStringLiteral("metrics"));
    std::unique_ptr<MetricsPublisher> metrics;
    if (parser.isSet(metricsListen) || parser.isSet(metricsTextfile)) {
        metrics = std::make_unique<MetricsPublisher>(servers);
        if (parser.isSet(metricsTextfile)) {
            // Only checked when the option is given, so an empty path is an error here and not a
            // file that silently never gets written.
            if (parser.value(metricsTextfile).isEmpty())
                return commandUsage(QStringLiteral("--metrics-textfile takes the path of the file to write"));
            metrics->setTextfile(parser.value(metricsTextfile));
            QObject::connect(metrics.get(), &MetricsPublisher::textfileFailed, toStderr);
        }
        if (parser.isSet(metricsListen)) {
            QStringList notices;
            // listen returns an error text, empty on success; informational notices are printed
            // even when it works.
            if (const QString error = metrics->listen(parser.value(metricsListen), httpMetricsEndpoint(settings.metricsHostNames), &notices); !error.isEmpty()) {
                toStderr(error);
                return 1;
            }
            for (const QString &notice : std::as_const(notices))
                toStderr(notice);
        }
        QObject::connect(&recorder, &Recorder::incidentEvent, metrics.get(),
                         [publisher = metrics.get()](const IncidentTracker::Event &event) {
                             if (event.kind == IncidentTracker::Event::Opened)
                                 publisher->countIncident(event.incident.server);
                         });
        if (team) {
            QObject::connect(&recorder, &Recorder::forwardBacklogChanged, metrics.get(),
                             &MetricsPublisher::setForwardBacklog);
            QObject::connect(&recorder, &Recorder::forwardSetAsideChanged, metrics.get(),
                             &MetricsPublisher::setForwardRejected);
            QObject::connect(&recorder, &Recorder::droppedUnsentChanged, metrics.get(),
                             &MetricsPublisher::setDroppedUnsent);
            // The recorder emits droppedUnsentChanged only after it has dropped records, so the
            // figure starts at 0 here.
            metrics->setDroppedUnsent(0);
        }
        QObject::connect(&recorder, &Recorder::serverEventsKept, metrics.get(),
                         [publisher = metrics.get()](const QString &server, const QVector<StoredServerEvent> &, int fresh) {
                             publisher->countDeadlocks(server, fresh);
                         });
        QObject::connect(&recorder, &Recorder::oldestTransactionRead, metrics.get(),
                         [publisher = metrics.get()](const OldestTransactionRead &read) {
                             // A failed read publishes no value, a read without an open
                             // transaction publishes 0, and otherwise the age is in seconds: ageMs
                             // 2500 gives 2.5.
                             publisher->setOldestTransaction(
                                 read.server, !read.ok    ? std::nullopt
                                              : read.oldest ? std::optional<double>(double(read.oldest->ageMs) / 1000.0)
                                                            : std::optional<double>(0));
                             const VersionStore &store = read.versionStore;
                             // Version-store figures count only when the read was attempted and
                             // did not fail; reservedKb becomes bytes, so 64 gives 65536.
                             const bool read_ = store.attempted && store.failure.isEmpty();
                             const std::optional<VersionStore::Holder> longest = store.longest();
                             publisher->setVersionStore(
                                 read.server,
                                 !read_ ? std::nullopt : std::optional<double>(longest ? double(longest->seconds) : 0),
                                 read_ && store.reservedKb ? std::optional<double>(double(*store.reservedKb) * 1024)
                                                           : std::nullopt);
                         });
        // Straight from the servers' threads: the figures never wait for the history file.
        QObject::connect(
            recorder.sampler(), &Sampler::taken, metrics.get(),
            [publisher = metrics.get()](const BlockingSample &sample) { publisher->publish(sample); },
            Qt::DirectConnection);
        // The move comes after all connections are made; from now on, the connections above that
        // use the publisher as context deliver on the metrics thread.
        metrics->moveToThread(&metricsThread);
        metricsThread.start();
    }

    // exec below returns once one of the stop signals asks the application to quit.
    quitOnStopSignals();

    // With a session bus, alerts show on the desktop too; clicking one opens the history
    // window at its incident.
    DesktopNotifier desktop;
    QObject::connect(&recorder, &Recorder::alert, &desktop, &DesktopNotifier::notify);
    QObject::connect(&recorder, &Recorder::deadlockAlert, &desktop, &DesktopNotifier::notifyDeadlock);
    QObject::connect(&desktop, &DesktopNotifier::incidentRequested, [](qint64 id) {
        // The history window opens as a separate process running this same executable, so it does
        // not keep the recorder's loop busy.
        QProcess::startDetached(QCoreApplication::applicationFilePath(),
                                {QStringLiteral("--show-incident"), QString::number(id)});
    });

    recorder.start();
    QCoreApplication::exec();
    // Stopping closes and writes the open incidents, and their events still reach the printing and
    // metrics connections.
    recorder.stop();
    metricsThread.quit();
    // flush is called only after the thread has finished, so it runs on this thread while nothing
    // else touches the publisher.
    metricsThread.wait();
    if (metrics)
        metrics->flush();
    // An alert program still running gets the rest of its time limit.
    QDeadlineTimer deadline(AlertCommand::timeLimitMs + 1000);
    while (recorder.alertCommandsRunning() > 0 && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    return 0;
}
