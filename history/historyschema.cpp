#include "historyschema.h"
#include "historyconversion.h"
#include "historytime.h"

#include <QDateTime>
#include <QHash>
#include <QSqlError>
#include <QSqlQuery>

#include <functional>
#include <vector>

using namespace historytime;

// The history file's schema (what the steps below build):
//
//   servers(id, address)            one per address as typed; ids never reused (autoincrement)
//   texts(id, text)                 every repeated text once: login, host, program, database,
//                                   wait type and resource, object, cause, status, error
//   statements(id, hash, body)      a statement once: hash = SHA-256 of its UTF-8 text,
//                                   body = qCompress (zlib, 4-byte big-endian length first)
//   sessions(id, server_id, spid, login_time, login_id, host_id, program_id, db_id)
//                                   a session's facts once; identity = server, spid and login
//                                   time (the server's clock as UTC milliseconds; 0 unknown)
//   incidents(id, server_id, first_t, last_t, open, end_unknown, joined_into, samples,
//             peak_blocked, peak_t, peak_wait_ms, peak_wait_sum_ms, blocked_session_seconds,
//             head_session_id, head_statement_id, object_id, quiet_hours)
//                                   one per blocking chain; times are the client's clock as
//                                   UTC milliseconds; joined_into: the older incident whose
//                                   chain this one joined; quiet_hours 1: quiet hours held
//                                   back its alert and it did not alert; ids never reused
//   incident_sessions(incident_id, session_id, first_ms, last_ms, longest_wait_ms, wait_type_id,
//             wait_resource_id, object_id, cause_id, role, blocked_ms)
//                                   a session's part: *_ms after the incident's first_t; role
//                                   1 head, 2 blocked, 3 both; blocked_ms: session-milliseconds
//                                   held up below it as a head
//   incident_statements(incident_id, session_id, seq, statement_id)  its statements in order
//   incident_heads(incident_id, at_ms, session_id)                   the head over time
//   incident_chain(incident_id, session_id, blocker, wait_ms, wait_type_id, wait_resource_id,
//             status_id, open_tran, statement_id, object_id, cause_id)
//                                   the chain as read at peak_t
//   incident_points(incident_id, at_ms, blocked, longest_ms, sum_ms, grows)
//                                   the timeline; a point only where the counts change: until
//                                   the next point (or last_t) they stay, or with grows = 1
//                                   the waits grow with the time (longest + dt, sum + blocked × dt)
//   samples(id, server_id, t, ok, error_id, duration_ms, statements, blocked, heads, longest_ms,
//             sum_ms, depth, sleeping_open_tran)
//                                   per server: every sample while something is blocked or the
//                                   server cannot be read, the first quiet one after
//   meta(key, value)                'retained_since': retention removed what ended before it;
//                                   'recorder_uuid': this file's recorder in a team's database,
//                                   made with the file (a new file is a new recorder)
//   server_events(id, server_id, kind, t, identity, signature, victims, objects, session_id,
//             wait_type, duration_ms, statement, body)
//                                   what the server's system_health session recorded: kind 1
//                                   a deadlock (body: its XML, qCompress), 2 a long lock wait;
//                                   t the event's UTC milliseconds; identity: its time and a
//                                   hash of its XML, once per server
//   event_cursors(server_id, file, file_offset, taken)
//                                   where the last read of each server's event file stopped
//   outbox(kind, item_id, revision) what a forwarder has still to send to a team's database:
//                                   kind 0 an incident, 1 a sample, 2 a server event; revision
//                                   counts its writes; rejected: why the team's database
//                                   refused it (set aside, never sent again), null while queued
//
// Writes take the write lock at once (begin immediate), one transaction per sample;
// retention deletes in transactions of at most 500 incidents, then what nothing refers
// to, then gives pages back by incremental vacuum (auto_vacuum = incremental).


namespace {

using historyschema::compressStatements;
using historyschema::convertToChains;

struct Step
{
    std::vector<const char *> statements;
    // Runs after the statements when given.
    std::function<bool(QSqlDatabase, QString *)> convert;
    std::vector<const char *> after;
};

// Each step takes the file from the version before it to the next; version 0 is a new
// file. A later version appends a step.
const std::vector<Step> steps = {
    // Version 1: servers, statements, samples and incidents.
    {{
        "create table servers(id integer primary key, address text not null unique)",
        "create table statements(id integer primary key, hash blob not null unique, text text not null)",
        "create table samples(id integer primary key, server_id integer not null, t integer not null, ok integer not null,"
        " error text, duration_ms integer, statements integer, blocked integer, heads integer, longest_ms integer,"
        " sum_ms integer, depth integer, sleeping_open_tran integer, incident_id integer)",
        "create index samples_server_t on samples(server_id, t)",
        "create index samples_incident on samples(incident_id) where incident_id is not null",
        "create table incidents(id integer primary key, server_id integer not null, first_t integer not null,"
        " last_t integer not null, open integer not null, end_unknown integer not null, samples integer,"
        " peak_blocked integer, peak_wait_ms integer, peak_wait_sum_ms integer, blocked_session_seconds real,"
        " head_spid integer, head_login text, head_host text, head_program text, head_statement_id integer, object text)",
        "create index incidents_first on incidents(first_t)",
        "create index incidents_last on incidents(last_t)",
        "create table incident_sessions(incident_id integer not null, spid integer not null, login_time text not null,"
        " login text, host text, program text, db text, first_t integer, last_t integer, longest_wait_ms integer,"
        " wait_type text, wait_resource text, was_head integer, was_blocked integer, blocked_session_seconds real,"
        " primary key(incident_id, spid, login_time))",
        "create table incident_statements(incident_id integer not null, spid integer not null, login_time text not null,"
        " seq integer not null, statement_id integer not null, primary key(incident_id, spid, login_time, statement_id))",
        "create table incident_heads(incident_id integer not null, t integer not null, spid integer not null,"
        " login_time text)",
        "create index incident_heads_incident on incident_heads(incident_id)",
        "create table incident_chain(incident_id integer not null, spid integer not null, blocker integer,"
        " login_time text, wait_ms integer, wait_type text, wait_resource text, login text, host text, program text,"
        " db text, status text, open_tran integer, statement_id integer)",
        "create index incident_chain_incident on incident_chain(incident_id)",
    }},
    // Version 2: the locked object and the cause line of sessions.
    {{
        "alter table incident_sessions add column object text",
        "alter table incident_sessions add column cause text",
        "alter table incident_chain add column object text",
        "alter table incident_chain add column cause text",
    }},
    // Version 3: ids never reused (an alert, a notification or a ticket naming incident N
    // always means the same one, and a cached statement id never names another text);
    // statements compressed.
    {
        {
            "alter table servers rename to servers_v2",
            "create table servers(id integer primary key autoincrement, address text not null unique)",
            "insert into servers(id, address) select id, address from servers_v2",
            "drop table servers_v2",
            "alter table statements rename to statements_v2",
            "create table statements(id integer primary key autoincrement, hash blob not null unique, body blob not null)",
        },
        compressStatements,
        {
            "drop table statements_v2",
            "alter table incidents rename to incidents_v2",
            "drop index incidents_first",
            "drop index incidents_last",
            "create table incidents(id integer primary key autoincrement, server_id integer not null,"
            " first_t integer not null, last_t integer not null, open integer not null, end_unknown integer not null,"
            " samples integer, peak_blocked integer, peak_wait_ms integer, peak_wait_sum_ms integer,"
            " blocked_session_seconds real, head_spid integer, head_login text, head_host text, head_program text,"
            " head_statement_id integer, object text)",
            "insert into incidents select * from incidents_v2",
            "drop table incidents_v2",
            "create index incidents_first on incidents(first_t)",
            "create index incidents_last on incidents(last_t)",
        },
    },
    // Version 4: one incident per blocking chain (joined_into: the older incident a chain
    // joined), and compact: texts stored once and referred to by id, a session's facts
    // once per server (sessions), times within an incident as milliseconds after its
    // first_t, a session's part written when it changes, the chain at the peak when the
    // peak changes, timeline points (incident_points) when they differ from the one
    // before; file shrinking by incremental vacuum. The old rows are converted.
    {
        {
            "create table texts(id integer primary key autoincrement, text text not null unique)",
            "create table sessions(id integer primary key autoincrement, server_id integer not null,"
            " spid integer not null, login_time integer not null, login_id integer, host_id integer,"
            " program_id integer, db_id integer, unique(server_id, spid, login_time))",
            "alter table incidents rename to incidents_v3",
            "drop index incidents_first",
            "drop index incidents_last",
            "create table incidents(id integer primary key autoincrement, server_id integer not null,"
            " first_t integer not null, last_t integer not null, open integer not null, end_unknown integer not null,"
            " joined_into integer, samples integer not null, peak_blocked integer not null, peak_t integer,"
            " peak_wait_ms integer, peak_wait_sum_ms integer, blocked_session_seconds real, head_session_id integer,"
            " head_statement_id integer, object_id integer)",
            "create index incidents_last on incidents(last_t)",
            "alter table incident_sessions rename to incident_sessions_v3",
            "create table incident_sessions(incident_id integer not null, session_id integer not null,"
            " first_ms integer not null, last_ms integer not null, longest_wait_ms integer, wait_type_id integer,"
            " wait_resource_id integer, object_id integer, cause_id integer, role integer not null, blocked_ms integer,"
            " primary key(incident_id, session_id)) without rowid",
            "alter table incident_statements rename to incident_statements_v3",
            "create table incident_statements(incident_id integer not null, session_id integer not null,"
            " seq integer not null, statement_id integer not null, primary key(incident_id, session_id, seq)) without rowid",
            "alter table incident_heads rename to incident_heads_v3",
            "drop index incident_heads_incident",
            "create table incident_heads(incident_id integer not null, at_ms integer not null, session_id integer not null,"
            " primary key(incident_id, at_ms)) without rowid",
            "alter table incident_chain rename to incident_chain_v3",
            "drop index incident_chain_incident",
            "create table incident_chain(incident_id integer not null, session_id integer not null, blocker integer,"
            " wait_ms integer, wait_type_id integer, wait_resource_id integer, status_id integer, open_tran integer,"
            " statement_id integer, object_id integer, cause_id integer, primary key(incident_id, session_id)) without rowid",
            "create table incident_points(incident_id integer not null, at_ms integer not null, blocked integer not null,"
            " longest_ms integer not null, sum_ms integer not null, grows integer not null default 0,"
            " primary key(incident_id, at_ms)) without rowid",
            "alter table samples rename to samples_v3",
            "drop index samples_server_t",
            "drop index samples_incident",
            "create table samples(id integer primary key, server_id integer not null, t integer not null, ok integer not null,"
            " error_id integer, duration_ms integer, statements integer, blocked integer, heads integer, longest_ms integer,"
            " sum_ms integer, depth integer, sleeping_open_tran integer)",
            "create index samples_server_t on samples(server_id, t)",
            "create table meta(key text primary key, value) without rowid",
        },
        convertToChains,
        {
            "drop table incidents_v3",
            "drop table incident_sessions_v3",
            "drop table incident_statements_v3",
            "drop table incident_heads_v3",
            "drop table incident_chain_v3",
            "drop table samples_v3",
        },
    },
    // Version 5: the deadlocks and long lock waits read from the servers' system_health
    // sessions, and where each server's read stopped.
    {{
        "create table server_events(id integer primary key autoincrement, server_id integer not null,"
        " kind integer not null, t integer not null, identity text not null, signature text, victims text,"
        " objects text, session_id integer, wait_type text, duration_ms integer, statement text, body blob,"
        " unique(server_id, identity))",
        "create index server_events_t on server_events(t)",
        "create table event_cursors(server_id integer primary key, file text not null, file_offset integer not null,"
        " taken integer not null)",
    }},
    // Version 6: the outbox of a forwarder to a team's database.
    {{
        "create table outbox(kind integer not null, item_id integer not null, revision integer not null,"
        " primary key(kind, item_id)) without rowid",
    }},
    // Version 7: whether quiet hours held back an incident's alert.
    {{
        "alter table incidents add column quiet_hours integer not null default 0",
    }},
    // Version 8: what the team's database refused for its content, set aside in the outbox.
    {{
        "alter table outbox add column rejected text",
    }},
};

} // namespace

bool historyschema::migrate(QSqlDatabase db, QString *error)
{
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("pragma user_version")) || !q.next()) {
        *error = sqlError(q);
        return false;
    }
    const int fileVersion = q.value(0).toInt();
    // A statement still stepping would keep the tables the steps drop locked.
    q.finish();
    if (fileVersion > historyschema::version) {
        *error = QStringLiteral("历史文件的版本 %1 比本程序新").arg(fileVersion);
        return false;
    }
    if (fileVersion == historyschema::version)
        return true;
    Q_ASSERT(int(steps.size()) == historyschema::version);
    if (!db.transaction()) {
        *error = db.lastError().text();
        return false;
    }
    for (int i = fileVersion; i < historyschema::version; ++i) {
        const Step &step = steps[std::size_t(i)];
        bool ok = true;
        for (const char *statement : step.statements)
            ok = ok && execText(db, QString::fromLatin1(statement), error);
        ok = ok && (!step.convert || step.convert(db, error));
        for (const char *statement : step.after)
            ok = ok && execText(db, QString::fromLatin1(statement), error);
        if (!ok) {
            db.rollback();
            return false;
        }
    }
    if (!execText(db, QStringLiteral("pragma user_version = %1").arg(historyschema::version), error)) {
        db.rollback();
        return false;
    }
    if (!db.commit()) {
        *error = db.lastError().text();
        return false;
    }
    // A file from before version 4 is rebuilt once so that it shrinks by incremental
    // vacuum (a new one is made so by the open).
    if (fileVersion > 0 && fileVersion < 4) {
        QSqlQuery vacuum(db);
        if (vacuum.exec(QStringLiteral("pragma auto_vacuum = incremental")))
            vacuum.exec(QStringLiteral("vacuum")); // busy: the file shrinks no further, nothing else is lost
    }
    return true;
}

