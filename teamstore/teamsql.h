#pragma once

#include <QString>
#include <QStringList>
#include <vector>

// The SQL the team's history runs on PostgreSQL, all of it: the schema's steps and the
// statements, every value bound (the driver prepares them). Tables live in the schema
// "morvane".
namespace teamsql {

// Each step takes the schema from the version before it to the next; version 0 is none.
[[nodiscard]] const std::vector<QStringList> &schemaSteps();

extern const char versionTable[];   // creates the version table when missing
extern const char readVersion[];    // select version
extern const char hasSchema[];      // one row when the schema morvane exists
extern const char hasVersionTable[]; // one row when the version table exists
extern const char setVersion[];     // one value: the version
extern const char insertVersion[];
extern const char migrationLock[];  // serialises two recorders' migrations

// "HEAD select * from unnest(cast(? as T[]), ...) TAIL" for `types` separated by commas:
// one bound array literal per column (ColumnArrays), whatever the number of rows.
[[nodiscard]] QString fromArrays(const char *head, const char *types, const char *tail = nullptr);

// Each insert's head (its columns) and the columns' types, in order.
extern const char incidentsHead[], incidentsTypes[]; // the key (recorder's uuid, server, incident) first, then its display name, 22 columns
extern const char incidentsTail[];  // upsert; returns id, server, incident_id
extern const char statementsHead[], statementsTypes[], statementsTail[]; // hash, text
extern const char sessionsHead[], sessionsTypes[];
extern const char sessionStatementsHead[], sessionStatementsTypes[]; // incident, spid, login_ms, seq, hash
extern const char headsHead[], headsTypes[];   // incident, at_ms, spid, login_ms
extern const char pointsHead[], pointsTypes[]; // incident, at_ms, blocked, longest_ms, sum_ms
extern const char chainHead[], chainTypes[];
extern const char eventsHead[], eventsTypes[], eventsTail[]; // recorder's uuid and name, server, identity, kind, t_ms, ...
extern const char samplesHead[], samplesTypes[], samplesTail[]; // recorder's uuid and name, server, t_ms, ok, blocked, longest_ms
// "delete from TABLE where incident = any(?)" for the child tables, given the incidents' ids as an array.
[[nodiscard]] QStringList deleteChildren();

extern const char summaries[];      // %1: "and i.server = ?" or nothing
extern const char incident[];
extern const char sessions[];
extern const char sessionStatements[];
extern const char heads[];
extern const char chain[];
extern const char points[];
extern const char timeline[];
extern const char ranking[];        // %1 the key, %2 a join, %3 the server filter
extern const char serverEvents[];   // %1 "xml" or "null", %2 "and server = ?" or nothing
extern const char serversInsert[];  // one array of servers
extern const char servers[];

} // namespace teamsql
