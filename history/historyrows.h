#pragma once

#include "historysource.h"

#include <QDateTime>
#include <QVariant>

class QSqlQuery;

// The columns the history file and a team's database give alike, read into their
// structs; each query selects them in the order named here. Times are UTC milliseconds,
// null for none.
namespace historyrows {

[[nodiscard]] QDateTime timeFrom(const QVariant &ms);
// A session's login time: 0 or null for unknown.
[[nodiscard]] QDateTime loginTimeFrom(const QVariant &ms);

// From column `at`: server, first, last, open, end unknown, samples, peak blocked, peak
// wait, peak wait sum, blocked session-seconds, joined into, peak time, quiet hours.
void readIncident(const QSqlQuery &q, int at, Incident *in);
// Columns 0 to 12: id, server, first, last, open, end unknown, peak blocked, peak wait,
// blocked session-seconds, and the head's spid, login, host and program.
void readSummary(const QSqlQuery &q, IncidentSummary *s);
// Columns 0 to 10: server, kind, time, identity, signature, victims, objects, session id,
// wait type, duration, statement (the XML is kept apart by each store).
void readServerEvent(const QSqlQuery &q, StoredServerEvent *e);

} // namespace historyrows
