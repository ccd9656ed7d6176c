#include "recordcommand.h"

#include "alertcommand.h"
#include "blockingforest.h"
#include "desktopnotifier.h"
#include "historystore.h"
#include "incidenttext.h"
#include "metricsendpoint.h"
#include "metricspublisher.h"
#include "report.h"
#include "recorder.h"
#include "settings.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QFileInfo>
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

int usage(const QString &message)
{
    std::fprintf(stderr,
                 "morvane: %s\nUsage: morvane --record [--interval SECONDS] [--alert-command PROGRAM]\n"
                 "                        [--metrics-listen HOST:PORT] [--metrics-textfile PATH] [ADDRESS...]\n"
                 "       morvane --history [--since DURATION | --from T --to T] [--server ADDRESS]\n"
                 "                         [--print | --tsv | --json | --incident ID [--tree | --json] | --top BY]\n"
                 "morvane --help tells more.\n",
                 message.toUtf8().constData());
    return 2;
}

void write(const QByteArray &bytes)
{
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stdout);
}

// "90s", "30m", "24h", "7d" (a bare number: seconds); 0 when it is none of these.
qint64 durationSeconds(const QString &text)
{
    static const QHash<QChar, qint64> units = {{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}, {'w', 7 * 86400}};
    QString number = text.trimmed().toLower();
    qint64 unit = 1;
    if (!number.isEmpty() && units.contains(number.back())) {
        unit = units.value(number.back());
        number.chop(1);
    }
    bool ok = false;
    const double value = number.toDouble(&ok);
    return ok && value > 0 ? qint64(value * double(unit)) : 0;
}

// Local time "yyyy-MM-dd HH:mm[:ss]" or "yyyy-MM-dd"; invalid when it is none.
QDateTime localTime(const QString &text)
{
    for (const char *format : {"yyyy-MM-dd HH:mm:ss", "yyyy-MM-dd HH:mm", "yyyy-MM-ddTHH:mm:ss", "yyyy-MM-dd"}) {
        const QDateTime t = QDateTime::fromString(text.trimmed(), QString::fromLatin1(format));
        if (t.isValid())
            return t.toUTC();
    }
    return {};
}

// How often a deadlock's signature occurs among `events`.
int signatureCount(const StoredServerEvent &e, const QVector<StoredServerEvent> &events)
{
    return int(std::count_if(events.begin(), events.end(), [&](const StoredServerEvent &o) {
        return o.kind == StoredServerEvent::Deadlock && o.server == e.server && o.signature == e.signature;
    }));
}

QJsonObject serverEventJson(const StoredServerEvent &e, const QVector<StoredServerEvent> &events)
{
    if (e.kind == StoredServerEvent::Deadlock)
        return {{"time", shownTime(e.time)}, {"server", e.server}, {"victims", e.victims}, {"objects", e.objects},
                {"statement", e.statement}, {"signature", e.signature}, {"repeats", signatureCount(e, events)}};
    return {{"time", shownTime(e.time)}, {"server", e.server}, {"session_id", e.sessionId}, {"wait_type", e.waitType},
            {"duration_ms", e.durationMs}, {"statement", e.statement}};
}

// The deadlocks and long lock waits the servers recorded themselves, apart from the
// recorder's incidents.
QString serverEventTable(const QVector<StoredServerEvent> &events)
{
    QString out = QStringLiteral("\n服务器记录的死锁和长锁等待（system_health）：\n");
    for (const StoredServerEvent &e : events) {
        if (e.kind == StoredServerEvent::Deadlock)
            out += QStringLiteral("%1  %2  死锁  牺牲者 %3  对象 %4  同类 %5 次\n")
                       .arg(shownTime(e.time), e.server, e.victims, e.objects)
                       .arg(signatureCount(e, events));
        else
            out += QStringLiteral("%1  %2  长锁等待  会话 %3  %4  %5 秒  %6\n")
                       .arg(shownTime(e.time), e.server)
                       .arg(e.sessionId)
                       .arg(e.waitType)
                       .arg(double(e.durationMs) / 1000.0, 0, 'f', 1)
                       .arg(e.statement.simplified().left(120));
    }
    return out;
}

void printLine(const QString &line)
{
    std::fputs((line + QLatin1Char('\n')).toUtf8().constData(), stdout);
    std::fflush(stdout);
}

} // namespace

bool isRecordOrHistoryCommand(const QStringList &arguments)
{
    return arguments.contains(QStringLiteral("--record")) || arguments.contains(QStringLiteral("--history"));
}

int runRecordCommand(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption record(QStringLiteral("record"));
    const QCommandLineOption interval(QStringLiteral("interval"), QString(), QStringLiteral("SECONDS"));
    const QCommandLineOption alertCommand(QStringLiteral("alert-command"), QString(), QStringLiteral("PROGRAM"));
    const QCommandLineOption metricsListen(QStringLiteral("metrics-listen"), QString(), QStringLiteral("HOST:PORT"));
    const QCommandLineOption metricsTextfile(QStringLiteral("metrics-textfile"), QString(), QStringLiteral("PATH"));
    parser.addOptions({record, interval, alertCommand, metricsListen, metricsTextfile});
    if (!parser.parse(arguments))
        return usage(parser.errorText());
    const Settings settings = Settings::load();
    QStringList servers = parser.positionalArguments();
    if (servers.isEmpty())
        servers = settings.recordServers;
    if (servers.isEmpty())
        return usage(QStringLiteral("--record needs at least one ADDRESS (or [record] servers in the settings file)"));
    double seconds = settings.recordIntervalSeconds;
    if (parser.isSet(interval)) {
        bool ok = false;
        seconds = parser.value(interval).toDouble(&ok);
        if (!ok || seconds < Sampler::minimumInterval || seconds > Sampler::maximumInterval)
            return usage(QStringLiteral("--interval takes the seconds between samples (1 to 3600)"));
    }

    Recorder recorder;
    recorder.sampler()->setServers(servers);
    recorder.sampler()->setInterval(seconds);
    recorder.sampler()->setSettings(settings);
    recorder.setRetentionDays(settings.historyRetentionDays);
    recorder.setHistoryLimitBytes(qint64(settings.historyMaxMegabytes) << 20);
    recorder.setAlertRule({settings.alertWaitSeconds, settings.alertSamples, settings.alertCooldownSeconds});
    recorder.setAlertCommand(parser.isSet(alertCommand) ? parser.value(alertCommand) : settings.alertCommand);
    recorder.setDeadlockSeconds(settings.recordDeadlockSeconds);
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

    QObject::connect(&recorder, &Recorder::deadlockAlert, [](const DeadlockAlert &a) {
        printLine(QStringLiteral("%1  %2  死锁  牺牲者 %3  对象 %4")
                      .arg(shownTime(a.deadlock.time), a.deadlock.server, a.deadlock.victims, a.deadlock.objects));
    });

    std::unique_ptr<MetricsPublisher> metrics;
    if (parser.isSet(metricsListen) || parser.isSet(metricsTextfile)) {
        metrics = std::make_unique<MetricsPublisher>(servers);
        if (parser.isSet(metricsTextfile)) {
            if (parser.value(metricsTextfile).isEmpty())
                return usage(QStringLiteral("--metrics-textfile takes the path of the file to write"));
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
        QObject::connect(&recorder, &Recorder::serverEventsKept, metrics.get(),
                         [publisher = metrics.get()](const QString &server, const QVector<StoredServerEvent> &, int fresh) {
                             publisher->countDeadlocks(server, fresh);
                         });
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
    QObject::connect(&recorder, &Recorder::deadlockAlert, &desktop, &DesktopNotifier::notifyDeadlock);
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

int runHistoryCommand(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption history(QStringLiteral("history"));
    const QCommandLineOption since(QStringLiteral("since"), QString(), QStringLiteral("DURATION"));
    const QCommandLineOption from(QStringLiteral("from"), QString(), QStringLiteral("T"));
    const QCommandLineOption to(QStringLiteral("to"), QString(), QStringLiteral("T"));
    const QCommandLineOption server(QStringLiteral("server"), QString(), QStringLiteral("ADDRESS"));
    const QCommandLineOption print(QStringLiteral("print"));
    const QCommandLineOption tsv(QStringLiteral("tsv"));
    const QCommandLineOption json(QStringLiteral("json"));
    const QCommandLineOption tree(QStringLiteral("tree"));
    const QCommandLineOption incident(QStringLiteral("incident"), QString(), QStringLiteral("ID"));
    const QCommandLineOption top(QStringLiteral("top"), QString(), QStringLiteral("BY"));
    parser.addOptions({history, since, from, to, server, print, tsv, json, tree, incident, top});
    if (!parser.parse(arguments))
        return usage(parser.errorText());
    if (!parser.positionalArguments().isEmpty())
        return usage(QStringLiteral("--history takes no ADDRESS; use --server"));

    QDateTime end = QDateTime::currentDateTimeUtc().addSecs(1);
    QDateTime begin = end.addSecs(-86400);
    if (parser.isSet(since) && (parser.isSet(from) || parser.isSet(to)))
        return usage(QStringLiteral("give --since or --from and --to"));
    if (parser.isSet(since)) {
        const qint64 seconds = durationSeconds(parser.value(since));
        if (seconds <= 0)
            return usage(QStringLiteral("--since takes a duration such as 90m, 24h or 7d"));
        begin = end.addSecs(-seconds);
    }
    if (parser.isSet(from) || parser.isSet(to)) {
        begin = parser.isSet(from) ? localTime(parser.value(from)) : QDateTime::fromSecsSinceEpoch(0, Qt::UTC);
        end = parser.isSet(to) ? localTime(parser.value(to)) : end;
        if (!begin.isValid() || !end.isValid() || begin >= end)
            return usage(QStringLiteral("--from and --to take local times \"YYYY-MM-DD HH:MM[:SS]\", --from first"));
    }

    HistoryStore store;
    QString error;
    if (!QFileInfo::exists(HistoryStore::defaultPath())) {
        std::fprintf(stderr, "morvane: 还没有阻塞历史（%s）\n", HistoryStore::defaultPath().toUtf8().constData());
        return 1;
    }
    if (!store.openReadOnly(HistoryStore::defaultPath(), &error)) {
        std::fprintf(stderr, "morvane: %s\n", error.toUtf8().constData());
        return 1;
    }

    if (const QDateTime cut = store.retainedSince(); cut.isValid() && begin < cut && !parser.isSet(incident))
        std::fprintf(stderr, "morvane: %s 之前的阻塞历史已按保留设置删除\n", shownTime(cut).toUtf8().constData());

    if (parser.isSet(incident)) {
        bool ok = false;
        const qint64 id = parser.value(incident).toLongLong(&ok);
        if (!ok)
            return usage(QStringLiteral("--incident takes an incident number"));
        const std::optional<Incident> in = store.incident(id);
        if (!in) {
            std::fprintf(stderr, "morvane: 没有编号为 %lld 的阻塞事件\n", static_cast<long long>(id));
            return 1;
        }
        if (parser.isSet(json))
            write(QJsonDocument(incidentJson(*in)).toJson(QJsonDocument::Compact) + '\n');
        else
            write(incidentTree(*in).toUtf8());
        return 0;
    }
    const QString serverName = parser.value(server);
    if (parser.isSet(top)) {
        static const QHash<QString, QPair<HistoryStore::Grouping, QString>> groupings = {
            {QStringLiteral("program"), {HistoryStore::ByProgram, QStringLiteral("程序")}},
            {QStringLiteral("login"), {HistoryStore::ByLogin, QStringLiteral("登录名")}},
            {QStringLiteral("host"), {HistoryStore::ByHost, QStringLiteral("工作站")}},
            {QStringLiteral("object"), {HistoryStore::ByObject, QStringLiteral("对象")}},
            {QStringLiteral("statement"), {HistoryStore::ByStatement, QStringLiteral("语句")}},
        };
        const auto it = groupings.constFind(parser.value(top));
        if (it == groupings.constEnd())
            return usage(QStringLiteral("--top takes program, login, host, object or statement"));
        const QVector<RankingRow> rows = store.ranking(it->first, begin, end, serverName);
        if (parser.isSet(json)) {
            QJsonArray array;
            for (const RankingRow &r : rows)
                array.append(QJsonObject{{"key", r.key}, {"blocked_session_seconds", r.blockedSessionSeconds}, {"incidents", r.incidents}});
            write(QJsonDocument(array).toJson(QJsonDocument::Compact) + '\n');
        } else {
            write(rankingTable(rows, it->second).toUtf8());
        }
        return 0;
    }
    const QVector<IncidentSummary> list = store.incidents(begin, end, serverName);
    const QVector<StoredServerEvent> serverEvents = store.serverEvents(begin, end, serverName);
    if (parser.isSet(tsv)) {
        write(tsvLine(incidentTsvHeader()));
        for (const IncidentSummary &in : list)
            write(tsvLine(incidentTsvFields(in)));
    } else if (parser.isSet(json)) {
        QJsonArray array;
        for (const IncidentSummary &in : list)
            array.append(summaryJson(in));
        QJsonArray deadlocks, waits;
        for (const StoredServerEvent &e : serverEvents)
            (e.kind == StoredServerEvent::Deadlock ? deadlocks : waits).append(serverEventJson(e, serverEvents));
        write(QJsonDocument(QJsonObject{{"from", shownTime(begin)}, {"to", shownTime(end)}, {"incidents", array},
                                        {"deadlocks", deadlocks}, {"lock_waits", waits}})
                  .toJson(QJsonDocument::Compact) + '\n');
    } else {
        write(incidentTable(list).toUtf8());
        if (!serverEvents.isEmpty())
            write(serverEventTable(serverEvents).toUtf8());
    }
    return 0;
}
