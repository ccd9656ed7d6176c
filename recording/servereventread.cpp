#include "servereventread.h"

#include "connection.h"
#include "deadlocknames.h"
#include "deadlocktext.h"
#include "eventfileread.h"

#include <utility>

ServerEventRead collectServerEvents(const QString &server, EventRead &read, Connection *namesConnection)
{
    ServerEventRead out;
    out.server = server;
    out.reason = read.reason;
    if (read.source != EventRead::EventFile && read.source != EventRead::RingBuffer
        && read.source != EventRead::AzureTelemetry && read.source != EventRead::AzureDatabaseSession)
        return out;
    if (read.source == EventRead::EventFile)
        out.cursor = StoredEventCursor{read.cursor.file, read.cursor.offset, read.cursor.taken};
    else
        out.cursor = StoredEventCursor{};
    QVector<Deadlock> deadlocks;
    QVector<const ServerEvent *> sources;
    for (ServerEvent &e : read.events) {
        const QString data = std::exchange(e.data, QString());
        if (e.kind == ServerEvent::Deadlock) {
            Parsed<Deadlock> d = parseDeadlock(data);
            if (!d.value) {
                out.reason += (out.reason.isEmpty() ? QString() : QStringLiteral("；")) + d.reason;
                continue;
            }
            deadlocks << std::move(*d.value);
            sources << &e;
        } else if (const Parsed<LockWait> w = parseLockWait(data); w.value) {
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
        s.statement = victims.isEmpty() ? QString() : victims.first()->statement();
        s.xml = d.xml;
        QStringList statements;
        for (const DeadlockProcess &p : d.processes)
            if (!statements.contains(p.statement()))
                statements << p.statement();
        out.events << s;
        out.statements << statements;
    }
    return out;
}
