#include "recordcommand.h"

#include "alertcommand.h"
#include "blockingforest.h"
#include "desktopnotifier.h"
#include "historycommand.h"
#include "incidenttext.h"
#include "metricsendpoint.h"
#include "metricspublisher.h"
#include "report.h"
#include "recorder.h"
#include "settings.h"
#include "teamsettings.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

void onStopSignal(int)
{
    const char c = 0;
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &c, 1);
}

void printLine(const QString &line)
{
    std::fputs((line + QLatin1Char('\n')).toUtf8().constData(), stdout);
    std::fflush(stdout);
}

} // namespace

int runRecordCommand(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption record(QStringLiteral("record"));
    const QCommandLineOption interval(QStringLiteral("interval"), QString(), QStringLiteral("SECONDS"));
    const QCommandLineOption alertCommand(QStringLiteral("alert-command"), QString(), QStringLiteral("PROGRAM"));
    const QCommandLineOption metricsListen(QStringLiteral("metrics-listen"), QString(), QStringLiteral("HOST:PORT"));
    const QCommandLineOption metricsTextfile(QStringLiteral("metrics-textfile"), QString(), QStringLiteral("PATH"));
    const QCommandLineOption historyUrl(QStringLiteral("history-url"), QString(), QStringLiteral("URL"));
    parser.addOptions({record, interval, alertCommand, metricsListen, metricsTextfile, historyUrl});
    if (!parser.parse(arguments))
        return commandUsage(parser.errorText());
    const Settings settings = Settings::load();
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
    const QString teamUrl = parser.isSet(historyUrl) ? parser.value(historyUrl) : settings.historyUrl;
    if (!teamUrl.isEmpty()) {
        QString error;
        team = teamHistoryConfig(teamUrl, settings, &error);
        if (!team)
            return commandUsage(error);
    }

    Recorder recorder;
    if (team)
        recorder.setTeamHistory(*team);
    recorder.sampler()->setServers(servers);
    recorder.sampler()->setInterval(seconds);
    recorder.sampler()->setSettings(settings);
    recorder.setRetentionDays(settings.historyRetentionDays);
    recorder.setHistoryLimitBytes(qint64(settings.historyMaxMegabytes) << 20);
    recorder.setAlertRule({settings.alertWaitSeconds, settings.alertSamples, settings.alertCooldownSeconds});
    recorder.setAlertCommand(parser.isSet(alertCommand) ? parser.value(alertCommand) : settings.alertCommand);
    QObject::connect(&recorder, &Recorder::incidentEvent, [](const IncidentTracker::Event &event) {
        if (event.kind != IncidentTracker::Event::Updated)
            printLine(incidentLine(event));
    });
    const auto toStderr = [](const QString &text) { std::fprintf(stderr, "morvane: %s\n", text.toUtf8().constData()); };
    QObject::connect(&recorder, &Recorder::warning, toStderr);
    QObject::connect(&recorder, &Recorder::notice, toStderr);
    QObject::connect(&recorder, &Recorder::alert, [](const Alert &a) {
        printLine(QStringLiteral("%1  %2  %3 %4  最长等待 %5")
                      .arg(shownTime(QDateTime::currentDateTimeUtc()), a.incident.server,
                           a.kind == Alert::Fired ? QStringLiteral("告警") : QStringLiteral("已解除"), incidentNumber(a.incident))
                      .arg(readableWait(a.incident.peakWaitMs)));
    });

    std::unique_ptr<MetricsPublisher> metrics;
    if (parser.isSet(metricsListen) || parser.isSet(metricsTextfile)) {
        metrics = std::make_unique<MetricsPublisher>(servers);
        if (parser.isSet(metricsTextfile)) {
            if (parser.value(metricsTextfile).isEmpty())
                return commandUsage(QStringLiteral("--metrics-textfile takes the path of the file to write"));
            metrics->setTextfile(parser.value(metricsTextfile));
            QObject::connect(metrics.get(), &MetricsPublisher::textfileFailed, toStderr);
        }
        if (parser.isSet(metricsListen)) {
            QStringList notices;
            if (const QString error = metrics->listen(parser.value(metricsListen), httpMetricsEndpoint(), &notices); !error.isEmpty()) {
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
        QObject::connect(recorder.sampler(), &Sampler::sampled, metrics.get(), &MetricsPublisher::publish);
        if (team)
            QObject::connect(&recorder, &Recorder::forwardBacklogChanged, metrics.get(),
                             &MetricsPublisher::setForwardBacklog);
    }

    if (::pipe2(signalPipe, O_CLOEXEC) != 0)
        return 1;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [] { QCoreApplication::quit(); });

    // With a session bus, alerts show on the desktop too; clicking one opens the history
    // window at its incident.
    DesktopNotifier desktop;
    QObject::connect(&recorder, &Recorder::alert, &desktop, &DesktopNotifier::notify);
    QObject::connect(&desktop, &DesktopNotifier::incidentRequested, [](qint64 id) {
        QProcess::startDetached(QCoreApplication::applicationFilePath(),
                                {QStringLiteral("--show-incident"), QString::number(id)});
    });

    recorder.start();
    QCoreApplication::exec();
    recorder.stop();
    if (metrics)
        metrics->flush();
    // An alert program still running gets the rest of its time limit.
    QDeadlineTimer deadline(AlertCommand::timeLimitMs + 1000);
    while (recorder.alertCommandsRunning() > 0 && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    return 0;
}
