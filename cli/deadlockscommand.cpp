/*
 * Runs the --deadlocks command: it parses its own options, fixes a time range, opens one
 * connection and reads the deadlock and long lock-wait events the server still keeps, through the
 * Azure reader on Azure SQL Database and the server event reader otherwise. Each event in the
 * range is parsed; the ones that fail are collected as Refused, reported on stderr and make the
 * exit status 1. The deadlocks get their objects named while the connection is still open and
 * their repeats counted, and then go out as .xdl files, as one indented JSON object or as text.
 */
#include "deadlockscommand.h"

#include "azuredeadlockread.h"
#include "connection.h"
#include "deadlocknames.h"
#include "deadlocktext.h"
#include "eventfileread.h"
#include "report.h"
#include "settings.h"
#include "timearguments.h"
#include "xdlexport.h"

#include <QCommandLineParser>
#include <QTimeZone>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>

#include <cstdio>
#include <utility>

namespace {

// Usage errors return 2, the same status as in the other modes.
int usage(const QString &message)
{
    std::fprintf(stderr,
                 "morvane: %s\nUsage: morvane --deadlocks ADDRESS [--since DURATION | --from T --to T]"
                 " [--print | --json | --xdl DIR]\nmorvane --help tells more.\n",
                 message.toUtf8().constData());
    return 2;
}

// Writes the bytes to stdout unchanged, with no conversion or newline added.
void out(const QByteArray &bytes)
{
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stdout);
}

// A line on standard error; text from the server reaches the terminal only through the
// sanitiser.
void say(const QString &text)
{
    std::fprintf(stderr, "morvane: %s\n", terminalLines(text).toUtf8().constData());
}

// An event of the range that could not be read.
struct Refused
{
    QDateTime time;
    ServerEvent::Kind kind;
    QString reason;
};

} // namespace

// Matches only an argument that is exactly "--deadlocks".
bool isDeadlocksCommand(const QStringList &arguments)
{
    return arguments.contains(QStringLiteral("--deadlocks"));
}

int runDeadlocksCommand(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    // The address is this option's value, so a positional argument is refused below.
    const QCommandLineOption deadlocks(QStringLiteral("deadlocks"), QString(), QStringLiteral("ADDRESS"));
    const QCommandLineOption since(QStringLiteral("since"), QString(), QStringLiteral("DURATION"));
    const QCommandLineOption from(QStringLiteral("from"), QString(), QStringLiteral("T"));
    const QCommandLineOption to(QStringLiteral("to"), QString(), QStringLiteral("T"));
    const QCommandLineOption print(QStringLiteral("print"));
    const QCommandLineOption json(QStringLiteral("json"));
    const QCommandLineOption xdl(QStringLiteral("xdl"), QString(), QStringLiteral("DIR"));
    parser.addOptions({deadlocks, since, from, to, print, json, xdl});
    if (!parser.parse(arguments))
        return usage(parser.errorText());
    if (!parser.positionalArguments().isEmpty())
        return usage(QStringLiteral("--deadlocks takes one ADDRESS"));
    // None of the three means text output.
    if (int(parser.isSet(print)) + int(parser.isSet(json)) + int(parser.isSet(xdl)) > 1)
        return usage(QStringLiteral("give one of --print, --json and --xdl"));
    // By default the range runs from the epoch to a year ahead, so every event read passes the
    // filter.
    QDateTime begin = QDateTime::fromSecsSinceEpoch(0, Qt::UTC);
    QDateTime end = QDateTime::currentDateTimeUtc().addYears(1);
    // --from and --to may each come alone; the other end keeps its default.
    if (parser.isSet(since) && (parser.isSet(from) || parser.isSet(to)))
        return usage(QStringLiteral("give --since or --from and --to"));
    if (parser.isSet(since)) {
        // Zero or a negative result means the duration was not understood.
        const qint64 seconds = durationSeconds(parser.value(since));
        if (seconds <= 0)
            return usage(QStringLiteral("--since takes a duration such as 90m, 24h or 7d"));
        begin = QDateTime::currentDateTimeUtc().addSecs(-seconds);
    }
    if (parser.isSet(from))
        begin = localTimeArgument(parser.value(from));
    if (parser.isSet(to))
        end = localTimeArgument(parser.value(to));
    // An unreadable --from or --to leaves an invalid time, caught here.
    if (!begin.isValid() || !end.isValid())
        return usage(QStringLiteral("--from and --to take a local time \"YYYY-MM-DD HH:MM\""));

    const QString address = parser.value(deadlocks);
    Connection cn;
    cn.setSettings(Settings::load());
    // The address is checked before a connection is tried; either failure ends with status 1.
    Outcome error = cn.setServerAddress(address);
    if (!error)
        error = cn.open();
    if (error) {
        say(errorText(*error));
        return 1;
    }
    EventRead read = cn.isAzureSqlDatabase() ? readAzureDeadlocks(cn, address) : readServerEvents(cn, {});
    // A reason is printed even when events were read.
    if (!read.reason.isEmpty())
        say(QStringLiteral("%1: %2").arg(address, read.reason));
    // Any other source means nothing could be read, so the command stops with status 1 after the
    // reason.
    if (read.source != EventRead::EventFile && read.source != EventRead::RingBuffer
        && read.source != EventRead::AzureTelemetry && read.source != EventRead::AzureDatabaseSession)
        return 1;

    QVector<Deadlock> found;
    QVector<LockWait> waits;
    QVector<Refused> refused;
    // Each event's text is let go once parsed: a deadlock keeps its own <deadlock> element.
    for (ServerEvent &e : read.events) {
        const QString data = std::exchange(e.data, QString());
        // Both ends of the range are inclusive.
        if (e.time < begin || e.time > end)
            continue;
        if (e.kind == ServerEvent::Deadlock) {
            Parsed<Deadlock> d = parseDeadlock(data);
            if (d.value)
                found << std::move(*d.value);
            else
                refused.append({e.time, e.kind, d.reason});
        } else if (Parsed<LockWait> w = parseLockWait(data); !w.value) {
            refused.append({e.time, e.kind, w.reason});
        } else if (w.value->durationMs > 0) {
            if (!w.value->time.isValid())
                w.value->time = e.time;
            waits << *w.value;
        }
    }
    // Nothing refused goes unsaid, and the exit status is then 1 whatever was read besides.
    for (const Refused &r : std::as_const(refused))
        say(QStringLiteral("%1: %2 的%3无法读取：%4")
                .arg(address, r.time.toLocalTime().toString(Qt::ISODate),
                     r.kind == ServerEvent::Deadlock ? QStringLiteral("死锁报告") : QStringLiteral("锁等待事件"), r.reason));
    if (!refused.isEmpty())
        say(QStringLiteral("%1: 范围内有 %2 个事件无法读取").arg(address).arg(refused.size()));
    // Fixed before any output, so every output path below returns 1 when any event was refused.
    const int status = refused.isEmpty() ? 0 : 1;
    // Needs the open connection, so it runs before close.
    nameDeadlockObjects(cn, &found);
    cn.close();
    QVector<DeadlockEntry> entries;
    for (Deadlock &d : found)
        entries.append({std::move(d), address});
    // Counts the same deadlock's repeats among the entries of this range only.
    countSignatures(&entries);

    // Lock waits are not written in this mode; the first file that cannot be written stops the run
    // with status 1, leaving later deadlocks unwritten.
    if (parser.isSet(xdl)) {
        XdlFolder folder(parser.value(xdl));
        if (const QString why = folder.open(); !why.isEmpty()) {
            say(why);
            return 1;
        }
        for (const DeadlockEntry &e : std::as_const(entries)) {
            QString why;
            const QString written = folder.write(xdlFileName(e.deadlock), xdlContent(e.deadlock), &why);
            if (written.isEmpty()) {
                say(why);
                return 1;
            }
            out(written.toUtf8() + '\n');
        }
        return status;
    }
    if (parser.isSet(json)) {
        QJsonArray list, waitList;
        for (const DeadlockEntry &e : std::as_const(entries))
            list.append(deadlockJson(e));
        for (const LockWait &w : std::as_const(waits))
            waitList.append(lockWaitJson(w));
        QJsonObject root{{"server", address}, {"deadlocks", list}, {"lock_waits", waitList},
                         {"source", read.source == EventRead::RingBuffer             ? "ring_buffer"
                                    : read.source == EventRead::AzureTelemetry       ? "azure_telemetry"
                                    : read.source == EventRead::AzureDatabaseSession ? "database_event_session"
                                                                                     : "event_file"}};
        if (!read.reason.isEmpty())
            root.insert("reason", read.reason);
        QJsonArray refusedList;
        for (const Refused &r : std::as_const(refused))
            refusedList.append(QJsonObject{{"time", r.time.toString(Qt::ISODateWithMs)},
                                           {"kind", r.kind == ServerEvent::Deadlock ? "deadlock" : "lock_wait"},
                                           {"reason", r.reason}});
        // "refused" is always present, as an empty array when nothing failed, while "reason"
        // appears only when the read gave one.
        root.insert("refused", refusedList);
        out(QJsonDocument(root).toJson(QJsonDocument::Indented));
        return status;
    }
    // Printed only when nothing at all was found; refused events have already been reported on
    // stderr.
    if (entries.isEmpty() && waits.isEmpty() && refused.isEmpty())
        out(QStringLiteral("%1：范围内没有死锁和长锁等待\n").arg(address).toUtf8());
    for (const DeadlockEntry &e : std::as_const(entries))
        out(deadlockText(e).toUtf8());
    for (const LockWait &w : std::as_const(waits))
        out(lockWaitText(w).toUtf8());
    return status;
}
