/*
 * Converts one EventRead into a ServerEventRead by taking each event's text out of the read,
 * parsing it, and turning it into a StoredServerEvent. A parallel list holds the statements for
 * each stored event. Lock waits are stored as soon as they parse. Deadlocks are gathered first, so
 * their objects can be named in one call on the optional connection, and are then stored after all
 * lock waits and refused events. Events the parser refuses still become stored events, counted in
 * refused and summarised in reason. Only the four sources listed below yield events or a cursor;
 * any other source returns just the server, reason and server time, with no cursor.
 */
#include "servereventread.h"

#include "connection.h"
#include "deadlocknames.h"
#include "deadlocktext.h"
#include "eventfileread.h"
#include "eventxml.h"

#include <utility>

namespace {

// At most 16384 characters of a refused deadlock's text are kept; the rest is dropped before
// mendXmlCharacters runs.
constexpr qsizetype RefusedTextChars = 16 * 1024;

// An event the parser refused, kept as such: its reason where a deadlock names its
// objects and the start of its text (characters XML forbids shown by a sign) as its XML.
StoredServerEvent refusedEvent(const QString &server, const ServerEvent &e, const QString &data, const QString &reason)
{
    StoredServerEvent s;
    // Any kind other than Deadlock is stored as LockWait.
    s.kind = e.kind == ServerEvent::Deadlock ? StoredServerEvent::Deadlock : StoredServerEvent::LockWait;
    s.server = server;
    s.time = e.time;
    s.identity = e.identity;
    s.signature = QStringLiteral("refused");
    s.objects = QStringLiteral("（事件无法读取：%1）").arg(reason);
    // Only a refused deadlock keeps its text; a refused lock wait's xml stays empty.
    if (e.kind == ServerEvent::Deadlock)
        s.xml = mendXmlCharacters(data.left(RefusedTextChars));
    return s;
}

} // namespace

ServerEventRead collectServerEvents(const QString &server, EventRead &read, Connection *namesConnection)
{
    ServerEventRead out;
    out.server = server;
    out.reason = read.reason;
    out.serverTime = read.serverTime;
    if (read.source != EventRead::EventFile && read.source != EventRead::RingBuffer
        && read.source != EventRead::AzureTelemetry && read.source != EventRead::AzureDatabaseSession)
        return out;
    // Only an event file has a position to resume from. The other sources get an empty cursor,
    // which, unlike no cursor at all, still marks the read as one that succeeded.
    if (read.source == EventRead::EventFile)
        out.cursor = StoredEventCursor{read.cursor.file, read.cursor.offset, read.cursor.taken};
    else
        out.cursor = StoredEventCursor{};
    // deadlocks and sources stay index-aligned: sources[i] points into read.events at the event
    // deadlocks[i] came from, so its time and identity can still be read after naming.
    QVector<Deadlock> deadlocks;
    QVector<const ServerEvent *> sources;
    QStringList reasons;
    // Every stored event gets a matching entry in statements (empty here), so events and
    // statements keep the same length. reasons collects each distinct reason once.
    const auto refuse = [&](const ServerEvent &e, const QString &data, const QString &reason) {
        out.events << refusedEvent(server, e, data, reason);
        out.statements << QStringList{};
        ++out.refused;
        if (!reasons.contains(reason))
            reasons << reason;
    };
    for (ServerEvent &e : read.events) {
        // The text is moved out, leaving the event's data empty, so each event's text is released
        // when this iteration ends.
        const QString data = std::exchange(e.data, QString());
        if (e.kind == ServerEvent::Deadlock) {
            Parsed<Deadlock> d = parseDeadlock(data);
            if (!d.value) {
                refuse(e, data, d.reason);
                continue;
            }
            deadlocks << std::move(*d.value);
            sources << &e;
        } else if (const Parsed<LockWait> w = parseLockWait(data); !w.value) {
            refuse(e, data, w.reason);
        } else {
            StoredServerEvent s;
            s.kind = StoredServerEvent::LockWait;
            s.server = server;
            s.time = e.time;
            s.identity = e.identity;
            s.sessionId = w.value->sessionId;
            s.waitType = w.value->waitType;
            s.durationMs = w.value->durationMs;
            s.objects = w.value->resource;
            s.statement = w.value->statement;
            out.events << s;
            out.statements << QStringList{};
        }
    }
    // Example: with no earlier reason and two refusals for the same reason R, reason becomes the
    // count message with 2 and R. An existing reason is followed by a full-width semicolon first.
    if (out.refused > 0)
        out.reason += (out.reason.isEmpty() ? QString() : QStringLiteral("；"))
                      + QStringLiteral("%1 个事件无法读取，已按“无法读取”记下：%2").arg(out.refused).arg(reasons.join(QStringLiteral("；")));
    // Naming runs only with a connection and at least one parsed deadlock; otherwise the objects
    // stay as the XML named them.
    if (namesConnection && !deadlocks.isEmpty())
        nameDeadlockObjects(*namesConnection, &deadlocks);
    for (int i = 0; i < deadlocks.size(); ++i) {
        const Deadlock &d = deadlocks[i];
        StoredServerEvent s;
        s.kind = StoredServerEvent::Deadlock;
        s.server = server;
        s.time = sources[i]->time;
        s.identity = sources[i]->identity;
        s.signature = deadlockSignature(d);
        s.victims = victimsText(d);
        s.objects = d.objects().join(QStringLiteral("、"));
        const QVector<const DeadlockProcess *> victims = d.victims();
        // The first victim's statement stands for the event; with no victim it is empty.
        s.statement = victims.isEmpty() ? QString() : victims.first()->statement();
        s.xml = d.xml;
        QStringList statements;
        // Distinct statements in process order; a statement shared by several processes is listed
        // once.
        for (const DeadlockProcess &p : d.processes)
            if (!statements.contains(p.statement()))
                statements << p.statement();
        out.events << s;
        out.statements << statements;
    }
    return out;
}
