/*
 * Copies one QSqlQuery result row into an Incident, an IncidentSummary or a StoredServerEvent,
 * turning stored UTC milliseconds into QDateTime through timeFrom. Every reader takes columns by
 * fixed position, so each query must select them in exactly the order the reader expects.
 */
#include "historyrows.h"

#include <QSqlQuery>

namespace historyrows {

QDateTime timeFrom(const QVariant &ms)
{
    // A null column gives an invalid time, but 0 gives the epoch itself.
    return ms.isNull() ? QDateTime() : QDateTime::fromMSecsSinceEpoch(ms.toLongLong(), Qt::UTC);
}

QDateTime loginTimeFrom(const QVariant &ms)
{
    // toLongLong reads null as 0, so both null and 0 give an invalid time.
    return ms.toLongLong() ? timeFrom(ms) : QDateTime();
}

// `at` lets the incident's thirteen columns, at to at + 12, follow other columns in the same row.
void readIncident(const QSqlQuery &q, int at, Incident *in)
{
    in->server = q.value(at).toString();
    in->first = timeFrom(q.value(at + 1));
    in->last = timeFrom(q.value(at + 2));
    in->open = q.value(at + 3).toBool();
    in->endUnknown = q.value(at + 4).toBool();
    in->samples = q.value(at + 5).toInt();
    in->peakBlocked = q.value(at + 6).toInt();
    in->peakWaitMs = q.value(at + 7).toLongLong();
    in->peakWaitSumMs = q.value(at + 8).toLongLong();
    in->blockedSessionSeconds = q.value(at + 9).toDouble();
    in->joinedInto = q.value(at + 10).toLongLong();
    in->peakTime = timeFrom(q.value(at + 11));
    in->quietHours = q.value(at + 12).toBool();
}

void readSummary(const QSqlQuery &q, IncidentSummary *s)
{
    s->id = q.value(0).toLongLong();
    s->server = q.value(1).toString();
    s->first = timeFrom(q.value(2));
    s->last = timeFrom(q.value(3));
    s->open = q.value(4).toBool();
    s->endUnknown = q.value(5).toBool();
    s->peakBlocked = q.value(6).toInt();
    s->peakWaitMs = q.value(7).toLongLong();
    s->blockedSessionSeconds = q.value(8).toDouble();
    s->headSpid = q.value(9).toLongLong();
    s->headLogin = q.value(10).toString();
    s->headHost = q.value(11).toString();
    s->headProgram = q.value(12).toString();
}

void readServerEvent(const QSqlQuery &q, StoredServerEvent *e)
{
    e->server = q.value(0).toString();
    // Any stored kind other than LockWait is read as Deadlock.
    e->kind = q.value(1).toInt() == StoredServerEvent::LockWait ? StoredServerEvent::LockWait : StoredServerEvent::Deadlock;
    e->time = timeFrom(q.value(2));
    e->identity = q.value(3).toString();
    e->signature = q.value(4).toString();
    e->victims = q.value(5).toString();
    e->objects = q.value(6).toString();
    e->sessionId = q.value(7).toInt();
    e->waitType = q.value(8).toString();
    e->durationMs = q.value(9).toLongLong();
    e->statement = q.value(10).toString();
}

} // namespace historyrows
