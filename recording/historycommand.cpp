/*
 * Serves the command line's history commands. --team-sql goes to its own handler. Otherwise the
 * options are parsed and a time window is worked out, 24 hours by default. The source is then a
 * team's database when a history URL is given or configured, else the local history file opened
 * read-only. The answer is one of a single incident, a ranking by --top, or the list of incidents
 * with the servers' own deadlocks and lock waits, as text, TSV or JSON. Usage errors return 2
 * through commandUsage; missing history and failed reads return 1.
 */
#include "historycommand.h"

#include "historystore.h"
#include "incidenttext.h"
#include "report.h"
#include "settings.h"
#include "teamsettings.h"
#include "teamsetup.h"
#include "teamstore.h"
#include "timearguments.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace {

void write(const QByteArray &bytes)
{
    // Writes the bytes unchanged to stdout; callers encode text as UTF-8 first.
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stdout);
}

// How often a deadlock's signature occurs among `events`.
int signatureCount(const StoredServerEvent &e, const QVector<StoredServerEvent> &events)
{
    // Counts over the whole list with the event itself included, so each deadlock counts at least
    // 1; three deadlocks sharing server and signature each show 3. Lock waits and other servers
    // never add.
    return int(std::count_if(events.begin(), events.end(), [&](const StoredServerEvent &o) {
        return o.kind == StoredServerEvent::Deadlock && o.server == e.server && o.signature == e.signature;
    }));
}

QJsonObject serverEventJson(const StoredServerEvent &e, const QVector<StoredServerEvent> &events)
{
    // Deadlocks and lock waits carry different fields; only deadlocks carry the repeat count.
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
        // Lock waits show their duration in seconds with one decimal, so 12345 ms shows as 12.3,
        // followed by at most 120 characters of the statement.
        if (e.kind == StoredServerEvent::Deadlock)
            out += QStringLiteral("%1  %2  死锁  牺牲者 %3  对象 %4  同类 %5 次\n")
                       .arg(shownTime(e.time), oneLine(e.server), oneLine(e.victims), oneLine(e.objects))
                       .arg(signatureCount(e, events));
        else
            out += QStringLiteral("%1  %2  长锁等待  会话 %3  %4  %5 秒  %6\n")
                       .arg(shownTime(e.time), oneLine(e.server))
                       .arg(e.sessionId)
                       .arg(oneLine(e.waitType))
                       .arg(double(e.durationMs) / 1000.0, 0, 'f', 1)
                       .arg(oneLine(e.statement).left(120));
    }
    return out;
}

int readFailed(const HistorySource &source)
{
    // The read error is folded to one line for stderr, and the exit status is 1.
    std::fprintf(stderr, "morvane: 读取阻塞历史失败：%s\n", oneLine(source.readError()).toUtf8().constData());
    return 1;
}

int teamSqlCommand(const QStringList &arguments)
{
    const qsizetype at = arguments.indexOf(QStringLiteral("--team-sql"));
    // The arguments must be exactly the program, --team-sql and two roles. For example, program,
    // --team-sql, w, r gives at 1 and size 4.
    if (arguments.size() != at + 3 || at != 1)
        return commandUsage(QStringLiteral("--team-sql takes the writers' role and the readers' role, nothing else"));
    QString error;
    const QString sql = teamSetupSql(arguments[at + 1], arguments[at + 2], &error);
    // An empty SQL text means teamSetupSql refused the roles and left its reason in error.
    if (sql.isEmpty())
        return commandUsage(error);
    write(sql.toUtf8());
    return 0;
}

} // namespace

int commandUsage(const QString &message)
{
    std::fprintf(stderr,
                 "morvane: %s\nUsage: morvane --record [--interval SECONDS] [--alert-command PROGRAM]\n"
                 "                        [--metrics-listen HOST:PORT] [--metrics-textfile PATH] [ADDRESS...]\n"
                 "       morvane --history [--since DURATION | --from T --to T] [--server ADDRESS]\n"
                 "                         [--print | --tsv | --json | --incident ID [--tree | --json] | --top BY]\n"
                 "       morvane --team-sql WRITER READER\n"
                 "morvane --help tells more.\n",
                 message.toUtf8().constData());
    return 2;
}

int runHistoryCommand(const QStringList &arguments)
{
    // --team-sql is handled before parsing, because the parser below rejects positional arguments
    // such as its two roles.
    if (arguments.contains(QStringLiteral("--team-sql")))
        return teamSqlCommand(arguments);
    QCommandLineParser parser;
    // Single-dash words such as -since are read as long options too.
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
    const QCommandLineOption historyUrl(QStringLiteral("history-url"), QString(), QStringLiteral("URL"));
    parser.addOptions({history, since, from, to, server, print, tsv, json, tree, incident, top, historyUrl});
    if (!parser.parse(arguments))
        return commandUsage(parser.errorText());
    if (!parser.positionalArguments().isEmpty())
        return commandUsage(QStringLiteral("--history takes no ADDRESS; use --server"));

    // The default window is the last 24 hours; end lies one second ahead so events of the current
    // second fall inside it.
    QDateTime end = QDateTime::currentDateTimeUtc().addSecs(1);
    QDateTime begin = end.addSecs(-86400);
    if (parser.isSet(since) && (parser.isSet(from) || parser.isSet(to)))
        return commandUsage(QStringLiteral("give --since or --from and --to"));
    if (parser.isSet(since)) {
        const qint64 seconds = durationSeconds(parser.value(since));
        // A duration that does not come out as a positive number of seconds is refused.
        if (seconds <= 0)
            return commandUsage(QStringLiteral("--since takes a duration such as 90m, 24h or 7d"));
        begin = end.addSecs(-seconds);
    }
    if (parser.isSet(from) || parser.isSet(to)) {
        // A missing --from opens the window at the epoch and a missing --to keeps the default end.
        // An unparsable time, or an empty or reversed window, is a usage error.
        begin = parser.isSet(from) ? localTimeArgument(parser.value(from)) : QDateTime::fromSecsSinceEpoch(0, Qt::UTC);
        end = parser.isSet(to) ? localTimeArgument(parser.value(to)) : end;
        if (!begin.isValid() || !end.isValid() || begin >= end)
            return commandUsage(QStringLiteral("--from and --to take local times \"YYYY-MM-DD HH:MM[:SS]\", --from first"));
    }

    // With a team's database set, every recorder's history is read from it; else the local file.
    const Settings settings = Settings::load();
    // --history-url overrides the configured URL; either one, when not empty, selects the team's
    // database.
    const QString teamUrl = parser.isSet(historyUrl) ? parser.value(historyUrl) : settings.historyUrl;
    HistoryStore local;
    TeamStore team;
    // source points at whichever store is chosen below; both stores live until the command
    // returns.
    const HistorySource *source = &local;
    QString error;
    if (!teamUrl.isEmpty()) {
        const std::optional<HistoryForwarder::Config> config = teamHistoryConfig(teamUrl, settings, &error);
        if (!config)
            return commandUsage(error);
        // The team's database is opened for reading only; failing to open it exits 1 rather than
        // as a usage error.
        if (!team.open(config->url, config->password, TeamStore::Access::Read, &error)) {
            std::fprintf(stderr, "morvane: %s\n", oneLine(error).toUtf8().constData());
            return 1;
        }
        source = &team;
    } else {
        // A missing file is reported as no history yet instead of being opened.
        if (!QFileInfo::exists(HistoryStore::defaultPath())) {
            std::fprintf(stderr, "morvane: 还没有阻塞历史（%s）\n", HistoryStore::defaultPath().toUtf8().constData());
            return 1;
        }
        if (!local.openReadOnly(HistoryStore::defaultPath(), &error)) {
            std::fprintf(stderr, "morvane: %s\n", error.toUtf8().constData());
            return 1;
        }
        // Warns when the window starts before the retention cut, since older history is gone. This
        // is skipped for --incident, which ignores the window.
        if (const QDateTime cut = local.retainedSince(); cut.isValid() && begin < cut && !parser.isSet(incident))
            std::fprintf(stderr, "morvane: %s 之前的阻塞历史已按保留设置删除\n", shownTime(cut).toUtf8().constData());
    }
    const HistorySource &store = *source;

    if (parser.isSet(incident)) {
        bool ok = false;
        const qint64 id = parser.value(incident).toLongLong(&ok);
        if (!ok)
            return commandUsage(QStringLiteral("--incident takes an incident number"));
        const std::optional<Incident> in = store.incident(id);
        // Each store call is followed by a readError check before its result is used, so a failed
        // read is not reported as a missing incident or an empty list.
        if (!store.readError().isEmpty())
            return readFailed(store);
        if (!in) {
            std::fprintf(stderr, "morvane: 没有编号为 %lld 的阻塞事件\n", static_cast<long long>(id));
            return 1;
        }
        // --json prints the incident as one compact JSON line; otherwise the tree text is printed,
        // with or without --tree.
        if (parser.isSet(json))
            write(QJsonDocument(incidentJson(*in)).toJson(QJsonDocument::Compact) + '\n');
        else
            write(incidentTree(*in).toUtf8());
        return 0;
    }
    const QString serverName = parser.value(server);
    if (parser.isSet(top)) {
        // Maps each --top word to its grouping and to the label of the table's key column.
        static const QHash<QString, QPair<HistoryStore::Grouping, QString>> groupings = {
            {QStringLiteral("program"), {HistoryStore::ByProgram, QStringLiteral("程序")}},
            {QStringLiteral("login"), {HistoryStore::ByLogin, QStringLiteral("登录名")}},
            {QStringLiteral("host"), {HistoryStore::ByHost, QStringLiteral("工作站")}},
            {QStringLiteral("object"), {HistoryStore::ByObject, QStringLiteral("对象")}},
            {QStringLiteral("statement"), {HistoryStore::ByStatement, QStringLiteral("语句")}},
        };
        const auto it = groupings.constFind(parser.value(top));
        if (it == groupings.constEnd())
            return commandUsage(QStringLiteral("--top takes program, login, host, object or statement"));
        const QVector<RankingRow> rows = store.ranking(it->first, begin, end, serverName);
        if (!store.readError().isEmpty())
            return readFailed(store);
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
    if (!store.readError().isEmpty())
        return readFailed(store);
    const QVector<StoredServerEvent> serverEvents = store.serverEvents(begin, end, serverName);
    if (!store.readError().isEmpty())
        return readFailed(store);
    // Formats take precedence in this order: --tsv, then --json, then the text tables, so --print
    // prints the same as no format option.
    if (parser.isSet(tsv)) {
        // TSV lines are formed for a terminal when stdout is one, and for a file otherwise.
        const TsvTarget target = ::isatty(STDOUT_FILENO) ? TsvTarget::Terminal : TsvTarget::File;
        write(tsvLine(incidentTsvHeader(), target));
        for (const IncidentSummary &in : list)
            write(tsvLine(incidentTsvFields(in), target));
    } else if (parser.isSet(json)) {
        QJsonArray array;
        for (const IncidentSummary &in : list)
            array.append(summaryJson(in));
        QJsonArray deadlocks, waits;
        for (const StoredServerEvent &e : serverEvents)
            (e.kind == StoredServerEvent::Deadlock ? deadlocks : waits).append(serverEventJson(e, serverEvents));
        // The JSON answer is one compact object on one line holding the window's bounds,
        // incidents, deadlocks and lock waits.
        write(QJsonDocument(QJsonObject{{"from", shownTime(begin)}, {"to", shownTime(end)}, {"incidents", array},
                                        {"deadlocks", deadlocks}, {"lock_waits", waits}})
                  .toJson(QJsonDocument::Compact) + '\n');
    } else {
        write(incidentTable(list).toUtf8());
        // The server events' table is appended only when there are any.
        if (!serverEvents.isEmpty())
            write(serverEventTable(serverEvents).toUtf8());
    }
    return 0;
}
