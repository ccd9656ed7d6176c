#include "exposition.h"

#include <QLocale>

#include <cmath>

#include <functional>

namespace {

enum class Type { Gauge, Counter };

struct Family
{
    const char *name; // the sample's name; a counter's ends in _total
    Type type;
    const char *unit; // OpenMetrics UNIT, a suffix of the name; empty for none
    const char *help;
    // The value for a server, or none when it has none to show.
    std::function<std::optional<double>(const ServerMetrics &)> value;
};

// A blocking figure: shown only for a server the last sample read.
template<typename Get>
auto whenUp(Get get)
{
    return [get](const ServerMetrics &s) -> std::optional<double> {
        if (!s.up)
            return std::nullopt;
        return get(s);
    };
}

// A figure the sample may not have read.
template<typename T>
std::optional<double> optionalWhenUp(const ServerMetrics &s, const std::optional<T> &value)
{
    if (!s.up || !value)
        return std::nullopt;
    return double(*value);
}

const QVector<Family> &families()
{
    static const QVector<Family> list = {
        {"mssql_up", Type::Gauge, "",
         "Whether the last sample read the server (1) or not (0).",
         [](const ServerMetrics &s) { return std::optional<double>(s.up ? 1 : 0); }},
        {"mssql_blocking_blocked_sessions", Type::Gauge, "",
         "Sessions waiting on a lock or latch held by another session.",
         whenUp([](const ServerMetrics &s) { return double(s.blocking.blockedSessions); })},
        {"mssql_blocking_head_sessions", Type::Gauge, "",
         "Heads of blocking chains: sessions, or odd blockers, that block others and wait on nobody.",
         whenUp([](const ServerMetrics &s) { return double(s.blocking.headSessions); })},
        {"mssql_blocking_sleeping_head_sessions", Type::Gauge, "",
         "Heads of blocking chains that are sleeping (running nothing) with a transaction open.",
         [](const ServerMetrics &s) { return optionalWhenUp(s, s.blocking.sleepingHeads); }},
        {"mssql_blocking_longest_wait_seconds", Type::Gauge, "seconds",
         "The longest current wait of a blocked session.",
         whenUp([](const ServerMetrics &s) { return s.blocking.longestWaitSeconds; })},
        {"mssql_blocking_summed_wait_seconds", Type::Gauge, "seconds",
         "The sum of the blocked sessions' current waits.",
         whenUp([](const ServerMetrics &s) { return s.blocking.summedWaitSeconds; })},
        {"mssql_blocking_chain_depth_max", Type::Gauge, "",
         "Levels below the head of the deepest blocking chain (0 when nothing is blocked).",
         whenUp([](const ServerMetrics &s) { return double(s.blocking.chainDepthMax); })},
        {"mssql_blocking_incidents_total", Type::Counter, "",
         "Blocking incidents opened since the recorder started.",
         [](const ServerMetrics &s) { return std::optional<double>(double(s.incidents)); }},
        {"mssql_deadlocks_total", Type::Counter, "",
         "Deadlocks the server's system_health session recorded since the recorder started.",
         [](const ServerMetrics &s) { return std::optional<double>(double(s.deadlocks)); }},
        {"mssql_oldest_open_transaction_seconds", Type::Gauge, "seconds",
         "Age of the oldest open transaction on the server at its last read (0 when none is open).",
         [](const ServerMetrics &s) { return optionalWhenUp(s, s.oldestOpenTransactionSeconds); }},
        {"mssql_redo_blocked_seconds", Type::Gauge, "seconds",
         "The longest current wait of an availability-group secondary's redo thread blocked by a session (absent when none is).",
         [](const ServerMetrics &s) { return optionalWhenUp(s, s.blocking.redoBlockedSeconds); }},
        {"mssql_version_store_holder_seconds", Type::Gauge, "seconds",
         "Elapsed time of the longest transaction that keeps row versions alive, at its last read (0 when none).",
         [](const ServerMetrics &s) { return optionalWhenUp(s, s.versionStoreHolderSeconds); }},
        {"mssql_version_store_bytes", Type::Gauge, "bytes",
         "Space the version store takes in tempdb, at its last read.",
         [](const ServerMetrics &s) { return optionalWhenUp(s, s.versionStoreBytes); }},
        {"mssql_sleeping_sessions_open_transaction", Type::Gauge, "",
         "Sessions sleeping (running nothing) with a transaction open, blocking or not.",
         [](const ServerMetrics &s) { return optionalWhenUp(s, s.blocking.sleepingSessionsOpenTransaction); }},
        {"morvane_sample_duration_seconds", Type::Gauge, "seconds",
         "How long the last sample of the server took.",
         [](const ServerMetrics &s) { return std::optional<double>(s.sampleDurationSeconds); }},
        {"morvane_sample_failures_total", Type::Counter, "",
         "Samples of the server that failed since the recorder started.",
         [](const ServerMetrics &s) { return std::optional<double>(double(s.sampleFailures)); }},
        {"morvane_last_sample_timestamp_seconds", Type::Gauge, "seconds",
         "When the last sample of the server ended, failed or not, in seconds since the epoch.",
         [](const ServerMetrics &s) { return std::optional<double>(s.sampledAtMs / 1000.0); }},
    };
    return list;
}

QByteArray number(double value)
{
    // Whole numbers below 100,000, most figures, the short way: the same digits (from 1e5 on
    // the shortest form is an exponent).
    if (value == std::floor(value) && value < 1e5 && !std::signbit(value))
        return QByteArray::number(qint64(value));
    return QByteArray::number(value, 'g', QLocale::FloatingPointShortest);
}

// HELP text: backslash and line feed escaped; OpenMetrics escapes the double quote too.
QByteArray escapeHelp(const QByteArray &text, ExpositionFormat format)
{
    QByteArray out;
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '"' && format == ExpositionFormat::OpenMetrics)
            out += "\\\"";
        else
            out += c;
    }
    return out;
}

} // namespace

QByteArray escapeLabelValue(const QString &value)
{
    QByteArray out;
    for (char c : value.toUtf8()) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

ExpositionFormat formatForAccept(const QByteArray &accept)
{
    for (const QByteArray &range : accept.split(',')) {
        const QList<QByteArray> parts = range.split(';');
        if (parts.first().trimmed().toLower() != "application/openmetrics-text")
            continue;
        bool wanted = true;
        for (qsizetype i = 1; i < parts.size(); ++i) {
            const QByteArray parameter = parts[i].trimmed();
            const qsizetype equals = parameter.indexOf('=');
            const QByteArray key = parameter.left(equals).trimmed().toLower();
            const QByteArray value = parameter.mid(equals + 1).trimmed();
            if (key == "version" && value != "1.0.0")
                wanted = false;
            if (key == "q" && value.toDouble() <= 0)
                wanted = false;
        }
        if (wanted)
            return ExpositionFormat::OpenMetrics;
    }
    return ExpositionFormat::PrometheusText;
}

QByteArray contentType(ExpositionFormat format)
{
    return format == ExpositionFormat::OpenMetrics
               ? QByteArrayLiteral("application/openmetrics-text; version=1.0.0; charset=utf-8")
               : QByteArrayLiteral("text/plain; version=0.0.4; charset=utf-8");
}

QByteArray writeExposition(const QVector<ServerMetrics> &servers, ExpositionFormat format,
                           std::optional<qint64> forwardBacklog, const HistoryLosses &losses)
{
    const bool openMetrics = format == ExpositionFormat::OpenMetrics;
    // Each server's label once, not once per family.
    QVector<QByteArray> labels;
    labels.reserve(servers.size());
    qsizetype labelBytes = 0;
    for (const ServerMetrics &server : servers) {
        labels.append("{server=\"" + escapeLabelValue(server.server) + "\"} ");
        labelBytes += labels.last().size();
    }
    QByteArray out;
    out.reserve(families().size() * (labelBytes + servers.size() * 64 + 256));
    for (const Family &family : families()) {
        const qsizetype familyStart = out.size();
        // OpenMetrics names a counter's family without the _total of its sample.
        QByteArray name = family.name;
        if (openMetrics && family.type == Type::Counter)
            name.chop(int(qstrlen("_total")));
        out += "# HELP " + name + ' ' + escapeHelp(family.help, format) + '\n';
        out += "# TYPE " + name + (family.type == Type::Counter ? " counter\n" : " gauge\n");
        if (openMetrics && *family.unit)
            out += "# UNIT " + name + ' ' + family.unit + '\n';
        const qsizetype samplesStart = out.size();
        for (qsizetype i = 0; i < servers.size(); ++i) {
            if (const std::optional<double> value = family.value(servers[i]))
                out.append(family.name).append(labels[i]).append(number(*value)).append('\n');
        }
        if (out.size() == samplesStart)
            out.truncate(familyStart);
    }
    if (forwardBacklog) {
        out += "# HELP morvane_history_forward_backlog "
               + escapeHelp("Incidents and samples of the history file not yet sent to the team's database.", format)
               + "\n# TYPE morvane_history_forward_backlog gauge\nmorvane_history_forward_backlog "
               + number(double(*forwardBacklog)) + '\n';
    }
    const auto counter = [&](const char *name, const char *help, std::optional<qint64> value) {
        if (!value)
            return;
        QByteArray family = name;
        if (openMetrics)
            family.chop(int(qstrlen("_total")));
        out += "# HELP " + family + ' ' + escapeHelp(help, format) + "\n# TYPE " + family + " counter\n" + name + ' '
               + number(double(*value)) + '\n';
    };
    counter("morvane_history_forward_rejected_total",
            "Items of the history file the team's database refused for their content, set aside in the file.",
            losses.forwardRejected);
    counter("morvane_history_dropped_unsent_total",
            "Items the history file's size limit removed before they were sent to the team's database.",
            losses.droppedUnsent);
    if (openMetrics)
        out += "# EOF\n";
    return out;
}
