#include "deadlockscommand.h"

#include "azuredeadlockread.h"
#include "connection.h"
#include "deadlocknames.h"
#include "deadlocktext.h"
#include "eventfileread.h"
#include "settings.h"
#include "timearguments.h"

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

int usage(const QString &message)
{
    std::fprintf(stderr,
                 "morvane: %s\nUsage: morvane --deadlocks ADDRESS [--since DURATION | --from T --to T]"
                 " [--print | --json | --xdl DIR]\nmorvane --help tells more.\n",
                 message.toUtf8().constData());
    return 2;
}

void out(const QByteArray &bytes)
{
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stdout);
}

} // namespace

bool isDeadlocksCommand(const QStringList &arguments)
{
    return arguments.contains(QStringLiteral("--deadlocks"));
}

int runDeadlocksCommand(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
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
    if (int(parser.isSet(print)) + int(parser.isSet(json)) + int(parser.isSet(xdl)) > 1)
        return usage(QStringLiteral("give one of --print, --json and --xdl"));
    QDateTime begin = QDateTime::fromSecsSinceEpoch(0, Qt::UTC);
    QDateTime end = QDateTime::currentDateTimeUtc().addYears(1);
    if (parser.isSet(since) && (parser.isSet(from) || parser.isSet(to)))
        return usage(QStringLiteral("give --since or --from and --to"));
    if (parser.isSet(since)) {
        const qint64 seconds = durationSeconds(parser.value(since));
        if (seconds <= 0)
            return usage(QStringLiteral("--since takes a duration such as 90m, 24h or 7d"));
        begin = QDateTime::currentDateTimeUtc().addSecs(-seconds);
    }
    if (parser.isSet(from))
        begin = localTimeArgument(parser.value(from));
    if (parser.isSet(to))
        end = localTimeArgument(parser.value(to));
    if (!begin.isValid() || !end.isValid())
        return usage(QStringLiteral("--from and --to take a local time \"YYYY-MM-DD HH:MM\""));

    const QString address = parser.value(deadlocks);
    Connection cn;
    cn.setSettings(Settings::load());
    Outcome error = cn.setServerAddress(address);
    if (!error)
        error = cn.open();
    if (error) {
        std::fprintf(stderr, "morvane: %s\n", errorText(*error).toUtf8().constData());
        return 1;
    }
    EventRead read = cn.isAzureSqlDatabase() ? readAzureDeadlocks(cn, address) : readServerEvents(cn, {});
    if (!read.reason.isEmpty())
        std::fprintf(stderr, "morvane: %s: %s\n", address.toUtf8().constData(), read.reason.toUtf8().constData());
    if (read.source != EventRead::EventFile && read.source != EventRead::RingBuffer
        && read.source != EventRead::AzureTelemetry && read.source != EventRead::AzureDatabaseSession)
        return 1;

    QVector<Deadlock> found;
    QVector<LockWait> waits;
    // Each event's text is let go once parsed: a deadlock keeps its own <deadlock> element.
    for (ServerEvent &e : read.events) {
        const QString data = std::exchange(e.data, QString());
        if (e.time < begin || e.time > end)
            continue;
        if (e.kind == ServerEvent::Deadlock) {
            Parsed<Deadlock> d = parseDeadlock(data);
            if (d.value)
                found << std::move(*d.value);
            else
                std::fprintf(stderr, "morvane: %s 的死锁报告无法读取：%s\n",
                             e.time.toLocalTime().toString(Qt::ISODate).toUtf8().constData(), d.reason.toUtf8().constData());
        } else if (Parsed<LockWait> w = parseLockWait(data); w.value && w.value->durationMs > 0) {
            if (!w.value->time.isValid())
                w.value->time = e.time;
            waits << *w.value;
        }
    }
    nameDeadlockObjects(cn, &found);
    cn.close();
    QVector<DeadlockEntry> entries;
    for (Deadlock &d : found)
        entries.append({std::move(d), address});
    countSignatures(&entries);

    if (parser.isSet(xdl)) {
        const QDir dir(parser.value(xdl));
        if (!dir.exists() && !QDir().mkpath(dir.path())) {
            std::fprintf(stderr, "morvane: cannot create %s\n", dir.path().toUtf8().constData());
            return 1;
        }
        QSet<QString> used;
        for (const DeadlockEntry &e : std::as_const(entries)) {
            QString name = xdlFileName(e.deadlock);
            for (int n = 2; used.contains(name); ++n)
                name = xdlFileName(e.deadlock).replace(QLatin1String(".xdl"), QStringLiteral("-%1.xdl").arg(n));
            used.insert(name);
            QFile file(dir.filePath(name));
            if (!file.open(QIODevice::WriteOnly) || file.write(xdlContent(e.deadlock)) < 0) {
                std::fprintf(stderr, "morvane: %s: %s\n", file.fileName().toUtf8().constData(),
                             file.errorString().toUtf8().constData());
                return 1;
            }
            out(file.fileName().toUtf8() + '\n');
        }
        return 0;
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
        out(QJsonDocument(root).toJson(QJsonDocument::Indented));
        return 0;
    }
    if (entries.isEmpty() && waits.isEmpty())
        out(QStringLiteral("%1：范围内没有死锁和长锁等待\n").arg(address).toUtf8());
    for (const DeadlockEntry &e : std::as_const(entries))
        out(deadlockText(e).toUtf8());
    for (const LockWait &w : std::as_const(waits))
        out(lockWaitText(w).toUtf8());
    return 0;
}
