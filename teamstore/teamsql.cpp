/*
 * Holds every SQL text the team store runs on PostgreSQL: the ordered schema versions, the fixed
 * version-table queries, and the insert heads, column types and conflict tails that fromArrays
 * joins into bulk inserts over unnest of bound arrays. The writer upserts incidents first and
 * reads their generated ids back, then clears and re-inserts the child rows keyed by those ids.
 * The read queries join statement texts by hash and turn joined_into into the joined incident's
 * team id. Each head's column list and its types string must have the same length and order,
 * because fromArrays and the sender pair them only by position.
 */
#include "teamsql.h"

namespace teamsql {

// Times are UTC milliseconds since 1970 (bigint), as in the local file; login_ms 0 is an
// unknown login time. An incident's rows are keyed by its id here (team_incidents.id),
// which stays the same when its recorder sends it again.
const std::vector<QStringList> &schemaSteps()
{
    // Built once, on first call, as a function-local static. Its size is the current schema
    // version, so a new version is a new entry appended at the end; editing a step already shipped
    // would leave databases past it unchanged. Version 2 drops version 1's constraints by the
    // names PostgreSQL generated for them (team_incidents_recorder_id_server_incident_id_key,
    // team_samples_pkey, team_server_events_pkey), so those default names are relied on.
    static const std::vector<QStringList> steps = {
        // Version 1.
        {
            QStringLiteral("create table morvane.team_incidents(id bigserial primary key, recorder_id text not null,"
                           " server text not null, incident_id bigint not null, first_ms bigint not null,"
                           " last_ms bigint not null, open boolean not null, end_unknown boolean not null,"
                           " joined_into bigint, samples integer not null, peak_blocked integer not null, peak_ms bigint,"
                           " peak_wait_ms bigint, peak_wait_sum_ms bigint, blocked_session_seconds double precision,"
                           " head_spid bigint, head_login text, head_host text, head_program text, head_statement bytea,"
                           " object text, quiet_hours boolean not null, unique(recorder_id, server, incident_id))"),
            QStringLiteral("create index team_incidents_first on morvane.team_incidents(first_ms)"),
            QStringLiteral("create index team_incidents_last on morvane.team_incidents(last_ms)"),
            QStringLiteral("create index team_incidents_server on morvane.team_incidents(server, first_ms)"),
            QStringLiteral("create table morvane.team_statements(hash bytea primary key, text text not null)"),
            QStringLiteral("create table morvane.team_sessions(incident bigint not null references morvane.team_incidents"
                           " on delete cascade, spid bigint not null, login_ms bigint not null, login text, host text,"
                           " program text, db text, first_ms bigint, last_ms bigint, longest_wait_ms bigint, wait_type text,"
                           " wait_resource text, object text, cause text, was_head boolean not null,"
                           " was_blocked boolean not null, blocked_session_seconds double precision,"
                           " primary key(incident, spid, login_ms))"),
            QStringLiteral("create table morvane.team_session_statements(incident bigint not null references"
                           " morvane.team_incidents on delete cascade, spid bigint not null, login_ms bigint not null,"
                           " seq integer not null, hash bytea not null, primary key(incident, spid, login_ms, seq))"),
            QStringLiteral("create table morvane.team_heads(incident bigint not null references morvane.team_incidents"
                           " on delete cascade, at_ms bigint not null, spid bigint not null, login_ms bigint not null,"
                           " primary key(incident, at_ms))"),
            QStringLiteral("create table morvane.team_points(incident bigint not null references morvane.team_incidents"
                           " on delete cascade, at_ms bigint not null, blocked integer not null, longest_ms bigint not null,"
                           " sum_ms bigint not null, primary key(incident, at_ms))"),
            QStringLiteral("create table morvane.team_chain(incident bigint not null references morvane.team_incidents"
                           " on delete cascade, seq integer not null, spid bigint not null, login_ms bigint not null,"
                           " blocker bigint, wait_ms bigint, wait_type text, wait_resource text, login text, host text,"
                           " program text, db text, status text, open_tran bigint, statement bytea, object text, cause text,"
                           " threads integer, primary key(incident, seq))"),
            QStringLiteral("create table morvane.team_samples(recorder_id text not null, server text not null,"
                           " t_ms bigint not null, ok boolean not null, blocked integer not null, longest_ms bigint not null,"
                           " primary key(recorder_id, server, t_ms))"),
            QStringLiteral("create index team_samples_server on morvane.team_samples(server, t_ms)"),
            QStringLiteral("create table morvane.team_servers(server text primary key)"),
            QStringLiteral("create table morvane.team_server_events(recorder_id text not null, server text not null,"
                           " identity text not null, kind integer not null, t_ms bigint not null, signature text,"
                           " victims text, objects text, session_id bigint, wait_type text, duration_ms bigint,"
                           " statement text, xml text, primary key(recorder_id, server, identity))"),
            QStringLiteral("create index team_server_events_t on morvane.team_server_events(t_ms)"),
        },
        // Version 2: rows keyed by the recorder's UUID (kept in its history file) instead of
        // its host name, which two recorders may share; recorder_id stays for display. The
        // rows written before keep their host name as their key.
        {
            QStringLiteral("alter table morvane.team_incidents add column recorder_uuid text"),
            QStringLiteral("update morvane.team_incidents set recorder_uuid = recorder_id"),
            QStringLiteral("alter table morvane.team_incidents alter column recorder_uuid set not null,"
                           " drop constraint team_incidents_recorder_id_server_incident_id_key,"
                           " add unique(recorder_uuid, server, incident_id)"),
            QStringLiteral("alter table morvane.team_samples add column recorder_uuid text"),
            QStringLiteral("update morvane.team_samples set recorder_uuid = recorder_id"),
            QStringLiteral("alter table morvane.team_samples alter column recorder_uuid set not null,"
                           " drop constraint team_samples_pkey, add primary key(recorder_uuid, server, t_ms)"),
            QStringLiteral("alter table morvane.team_server_events add column recorder_uuid text"),
            QStringLiteral("update morvane.team_server_events set recorder_uuid = recorder_id"),
            QStringLiteral("alter table morvane.team_server_events alter column recorder_uuid set not null,"
                           " drop constraint team_server_events_pkey, add primary key(recorder_uuid, server, identity)"),
        },
    };
    // Indexed by version: entry i takes a database from version i to version i + 1, so a database
    // at version 1 runs only entry 1.
    return steps;
}

// The "if not exists" matters because migrate runs this on every migration, including one that
// finds the table already made by another recorder.
const char versionTable[] = "create table if not exists morvane.schema_version(version integer not null)";
// Checked first on connect: a missing schema is something the database owner must create with the
// setup script; a recorder does not create it.
const char hasSchema[] = "select 1 from pg_catalog.pg_namespace where nspname = 'morvane'";
// Asked through the catalog rather than by selecting from the table, so a schema with no tables
// yet reads as version 0 instead of failing with an error.
const char hasVersionTable[] = "select 1 from pg_catalog.pg_tables where schemaname = 'morvane' and tablename = 'schema_version'";
// Only one row is ever written: insertVersion when no row was read, setVersion otherwise. No row
// at all counts as version 0.
const char readVersion[] = "select version from morvane.schema_version";
const char setVersion[] = "update morvane.schema_version set version = ?";
const char insertVersion[] = "insert into morvane.schema_version(version) values(?)";
// A transaction-scoped advisory lock with one fixed key shared by every recorder. It is released
// at commit or rollback, so two recorders migrating at once run one after the other.
const char migrationLock[] = "select pg_advisory_xact_lock(7736213)";

// Example: fromArrays("insert into t(a, b)", "text, bigint", "on conflict do nothing") gives
// "insert into t(a, b) select * from unnest(cast(? as text[]), cast(? as bigint[])) on conflict do
// nothing". The text depends only on the types, so one prepared statement serves a batch of any
// size.
QString fromArrays(const char *head, const char *types, const char *tail)
{
    QString sql = QString::fromLatin1(head) + QStringLiteral(" select * from unnest(");
    // The types are split on commas alone, so "double precision" stays one type; trimmed() then
    // drops the spaces around each type.
    const QStringList list = QString::fromLatin1(types).split(QLatin1Char(','));
    // The first cast gets no separator; each one after it is preceded by ", ".
    for (int i = 0; i < list.size(); ++i)
        sql += QStringLiteral("%1cast(? as %2[])").arg(i ? QStringLiteral(", ") : QString(), list[i].trimmed());
    sql += QLatin1Char(')');
    // A null or empty tail adds nothing, not even the separating space.
    if (tail && *tail)
        sql += QLatin1Char(' ') + QString::fromLatin1(tail);
    return sql;
}

// 22 columns, in the same order as the 22 types below and as the values the sender appends for
// each incident row.
const char incidentsHead[] =
    "insert into morvane.team_incidents(recorder_uuid, recorder_id, server, incident_id, first_ms, last_ms, open, end_unknown,"
    " joined_into, samples, peak_blocked, peak_ms, peak_wait_ms, peak_wait_sum_ms, blocked_session_seconds, head_spid,"
    " head_login, head_host, head_program, head_statement, object, quiet_hours)";
const char incidentsTypes[] = "text, text, text, bigint, bigint, bigint, boolean, boolean, bigint, integer, integer, bigint,"
                               " bigint, bigint, double precision, bigint, text, text, text, bytea, text, boolean";
// A resent incident updates its one row in place and keeps its id, so the child rows keyed by that
// id can be cleared and written again. Every column except the key is overwritten. The returned
// server and incident_id let the caller match each generated id to its incident without relying on
// row order.
const char incidentsTail[] =
    "on conflict(recorder_uuid, server, incident_id) do update set recorder_id = excluded.recorder_id, first_ms = excluded.first_ms,"
    " last_ms = excluded.last_ms, open = excluded.open, end_unknown = excluded.end_unknown,"
    " joined_into = excluded.joined_into, samples = excluded.samples, peak_blocked = excluded.peak_blocked,"
    " peak_ms = excluded.peak_ms, peak_wait_ms = excluded.peak_wait_ms, peak_wait_sum_ms = excluded.peak_wait_sum_ms,"
    " blocked_session_seconds = excluded.blocked_session_seconds, head_spid = excluded.head_spid,"
    " head_login = excluded.head_login, head_host = excluded.head_host, head_program = excluded.head_program,"
    " head_statement = excluded.head_statement, object = excluded.object, quiet_hours = excluded.quiet_hours"
    " returning id, server, incident_id";
// Statement texts are stored once per SHA-256 hash. When the hash is already present, the first
// text stays and the new row is skipped.
const char statementsHead[] = "insert into morvane.team_statements(hash, text)";
const char statementsTypes[] = "bytea, text";
const char statementsTail[] = "on conflict(hash) do nothing";
// 17 columns and no conflict clause: the sender clears an incident's old sessions first, so a
// duplicate (incident, spid, login_ms) within one batch fails the whole insert.
const char sessionsHead[] =
    "insert into morvane.team_sessions(incident, spid, login_ms, login, host, program, db, first_ms, last_ms,"
    " longest_wait_ms, wait_type, wait_resource, object, cause, was_head, was_blocked, blocked_session_seconds)";
const char sessionsTypes[] = "bigint, bigint, bigint, text, text, text, text, bigint, bigint, bigint, text, text, text,"
                              " text, boolean, boolean, double precision";
// seq is the statement's position in its session's list, which the read query orders by to give
// the statements back in their order.
const char sessionStatementsHead[] = "insert into morvane.team_session_statements(incident, spid, login_ms, seq, hash)";
const char sessionStatementsTypes[] = "bigint, bigint, bigint, integer, bytea";
// Keyed by (incident, at_ms), so the sender sends only the first head at each time.
const char headsHead[] = "insert into morvane.team_heads(incident, at_ms, spid, login_ms)";
const char headsTypes[] = "bigint, bigint, bigint, bigint";
// Keyed by (incident, at_ms), like heads, so the sender also sends only one point per time.
const char pointsHead[] = "insert into morvane.team_points(incident, at_ms, blocked, longest_ms, sum_ms)";
const char pointsTypes[] = "bigint, bigint, integer, bigint, bigint";
// 18 columns; seq is the session's position in the peak chain, and the chain query orders by it.
const char chainHead[] =
    "insert into morvane.team_chain(incident, seq, spid, login_ms, blocker, wait_ms, wait_type, wait_resource, login,"
    " host, program, db, status, open_tran, statement, object, cause, threads)";
const char chainTypes[] = "bigint, integer, bigint, bigint, bigint, bigint, text, text, text, text, text, text, text,"
                           " bigint, bytea, text, text, integer";
// An event already stored under the same recorder uuid, server and identity is kept as it was; the
// resent one is dropped, not used to update it.
const char eventsHead[] =
    "insert into morvane.team_server_events(recorder_uuid, recorder_id, server, identity, kind, t_ms, signature, victims, objects,"
    " session_id, wait_type, duration_ms, statement, xml)";
const char eventsTypes[] = "text, text, text, text, integer, bigint, text, text, text, bigint, text, bigint, text, text";
const char eventsTail[] = "on conflict(recorder_uuid, server, identity) do nothing";
// A sample already stored for its recorder uuid, server and time is kept, so resending a batch
// never stores a sample twice.
const char samplesHead[] =
    "insert into morvane.team_samples(recorder_uuid, recorder_id, server, t_ms, ok, blocked, longest_ms)";
const char samplesTypes[] = "text, text, text, bigint, boolean, integer, bigint";
const char samplesTail[] = "on conflict(recorder_uuid, server, t_ms) do nothing";

// One delete per child table, each taking the whole batch's incident ids as one bigint array. The
// rows must be cleared explicitly: incidents are upserted, never deleted, so the children's on
// delete cascade does not fire when an incident is resent.
QStringList deleteChildren()
{
    QStringList out;
    for (const char *table : {"team_sessions", "team_session_statements", "team_heads", "team_points", "team_chain"})
        out << QStringLiteral("delete from morvane.%1 where incident = any(cast(? as bigint[]))").arg(QLatin1String(table));
    return out;
}

// Picks incidents that overlap the range [from, to): last_ms at or after the start, and first_ms
// before the end. The subquery turns joined_into, a recorder-side incident number, into the team
// id of that incident for the same recorder and server; it is null when no row matches. The left
// join leaves the head's text null when the hash has no stored text. %1 is filled in before
// prepare.
const char summaries[] =
    "select i.id, i.server, i.first_ms, i.last_ms, i.open, i.end_unknown, i.peak_blocked, i.peak_wait_ms,"
    " i.blocked_session_seconds, i.head_spid, i.head_login, i.head_host, i.head_program, st.text, i.object,"
    " (select j.id from morvane.team_incidents j where j.recorder_uuid = i.recorder_uuid and j.server = i.server"
    " and j.incident_id = i.joined_into), i.recorder_id, i.quiet_hours"
    " from morvane.team_incidents i left join morvane.team_statements st on st.hash = i.head_statement"
    " where i.last_ms >= ? and i.first_ms < ? %1 order by i.first_ms, i.id";
// One incident by its team id, with the same joined_into lookup as the summaries query.
const char incident[] =
    "select i.server, i.first_ms, i.last_ms, i.open, i.end_unknown, i.samples, i.peak_blocked, i.peak_wait_ms,"
    " i.peak_wait_sum_ms, i.blocked_session_seconds, (select j.id from morvane.team_incidents j"
    " where j.recorder_uuid = i.recorder_uuid and j.server = i.server and j.incident_id = i.joined_into), i.peak_ms,"
    " i.quiet_hours"
    " from morvane.team_incidents i where i.id = ?";
// Sessions ordered by first sighting, then spid, so sessions first seen at the same time come back
// in a stable order.
const char sessions[] =
    "select spid, login_ms, login, host, program, db, first_ms, last_ms, longest_wait_ms, wait_type, wait_resource,"
    " object, cause, was_head, was_blocked, blocked_session_seconds from morvane.team_sessions where incident = ?"
    " order by first_ms, spid";
// An inner join: a hash with no row in team_statements drops that statement from the result.
const char sessionStatements[] =
    "select x.spid, x.login_ms, st.text from morvane.team_session_statements x join morvane.team_statements st"
    " on st.hash = x.hash where x.incident = ? order by x.spid, x.login_ms, x.seq";
const char heads[] = "select at_ms, spid, login_ms from morvane.team_heads where incident = ? order by at_ms";
// A left join, unlike the session statements: a chain row whose hash is null or has no stored text
// still comes back, with null text.
const char chain[] =
    "select c.spid, c.login_ms, c.blocker, c.wait_ms, c.wait_type, c.wait_resource, c.login, c.host, c.program, c.db,"
    " c.status, c.open_tran, st.text, c.object, c.cause, c.threads from morvane.team_chain c"
    " left join morvane.team_statements st on st.hash = c.statement where c.incident = ? order by c.seq";
const char points[] =
    "select at_ms, blocked, longest_ms, sum_ms from morvane.team_points where incident = ? order by at_ms";
// Reads a half-open range for one server across all recorders, so two recorders sampling the same
// server at the same millisecond both appear.
const char timeline[] =
    "select t_ms, ok, blocked, longest_ms from morvane.team_samples where server = ? and t_ms >= ? and t_ms < ?"
    " order by t_ms";
// Sums the head sessions' blocked seconds per key over incidents that start in [from, to). A null
// key is grouped as the empty string. Ties on the total are ordered by key, so the ranking is
// stable.
const char ranking[] =
    "select coalesce(%1, ''), sum(x.blocked_session_seconds), count(distinct x.incident)"
    " from morvane.team_sessions x join morvane.team_incidents i on i.id = x.incident%2"
    " where x.was_head and i.first_ms >= ? and i.first_ms < ? %3 group by 1 order by 2 desc, 1";
// Two recorders watching one server read the same events: each is shown once.
const char serverEvents[] =
    "select server, kind, t_ms, identity, signature, victims, objects, session_id, wait_type, duration_ms, statement, %1"
    " from (select distinct on (server, identity) * from morvane.team_server_events where t_ms >= ? and t_ms < ? %2"
    " order by server, identity, recorder_id) e order by t_ms, server, identity";
// Every server a batch names, kept apart so that the list is read without the samples.
const char serversInsert[] =
    "insert into morvane.team_servers(server) select distinct unnest(cast(? as text[])) on conflict do nothing";
// Reads the list that serversInsert fills, sorted by name, without scanning the samples.
const char servers[] = "select server from morvane.team_servers order by 1";

} // namespace teamsql
