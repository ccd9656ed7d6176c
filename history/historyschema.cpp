#include "historystore.h"
#include "historytime.h"

#include <QDateTime>
#include <QHash>
#include <QSqlError>
#include <QSqlQuery>

#include <functional>
#include <vector>

using namespace historytime;

// The history file's schema, version 7 (what the steps below build):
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

// Version 3 keeps statements compressed (zlib through qCompress, found by the SHA-256 of
// their UTF-8 text); the old rows are converted here.
bool compressStatements(QSqlDatabase db, QString *error)
{
    QSqlQuery read(db);
    QSqlQuery insert(db);
    if (!read.exec(QStringLiteral("select id, hash, text from statements_v2"))
        || !insert.prepare(QStringLiteral("insert into statements(id, hash, body) values(?, ?, ?)"))) {
        *error = sqlError(read.lastError().isValid() ? read : insert);
        return false;
    }
    while (read.next()) {
        insert.addBindValue(read.value(0));
        insert.addBindValue(read.value(1));
        insert.addBindValue(qCompress(read.value(2).toString().toUtf8()));
        if (!insert.exec()) {
            *error = sqlError(insert);
            return false;
        }
    }
    return true;
}

// Ids of texts stored once (login, host, program, database, wait type and resource,
// object, cause, status, error), for the conversion of version 3's rows.
class TextIds
{
public:
    explicit TextIds(QSqlDatabase db) : m_insert(db), m_select(db)
    {
        m_insert.prepare(QStringLiteral("insert into texts(text) values(?) on conflict(text) do nothing"));
        m_select.prepare(QStringLiteral("select id from texts where text = ?"));
    }
    QVariant operator()(const QVariant &text)
    {
        const QString t = text.toString();
        if (t.isEmpty())
            return {};
        if (const auto it = m_ids.constFind(t); it != m_ids.constEnd())
            return *it;
        m_insert.addBindValue(t);
        m_select.addBindValue(t);
        if (!m_insert.exec() || !m_select.exec() || !m_select.next())
            return {};
        const qint64 id = m_select.value(0).toLongLong();
        m_select.finish();
        m_ids.insert(t, id);
        return id;
    }

private:
    QSqlQuery m_insert;
    QSqlQuery m_select;
    QHash<QString, qint64> m_ids;
};

bool convertToChains(QSqlDatabase db, QString *error)
{
    TextIds text(db);
    QSqlQuery q(db);
    const auto fail = [&](const QSqlQuery &failed) {
        *error = sqlError(failed);
        return false;
    };
    QSqlQuery sessionInsert(db);
    QSqlQuery sessionSelect(db);
    sessionInsert.prepare(QStringLiteral("insert into sessions(server_id, spid, login_time, login_id, host_id, program_id, db_id)"
                                         " values(?, ?, ?, ?, ?, ?, ?) on conflict(server_id, spid, login_time) do nothing"));
    sessionSelect.prepare(QStringLiteral("select id from sessions where server_id = ? and spid = ? and login_time = ?"));
    const auto sessionId = [&](qint64 server, qint64 spid, const QVariant &loginTime, const QVariant &login,
                               const QVariant &host, const QVariant &program, const QVariant &database) -> qint64 {
        const QDateTime t = serverTimeFrom(loginTime.toString());
        const qint64 loginMs = t.isValid() ? t.toMSecsSinceEpoch() : 0;
        for (const QVariant &v : {QVariant(server), QVariant(spid), QVariant(loginMs), text(login), text(host), text(program),
                                  text(database)})
            sessionInsert.addBindValue(v);
        sessionSelect.addBindValue(server);
        sessionSelect.addBindValue(spid);
        sessionSelect.addBindValue(loginMs);
        if (!sessionInsert.exec() || !sessionSelect.exec() || !sessionSelect.next())
            return 0;
        const qint64 id = sessionSelect.value(0).toLongLong();
        sessionSelect.finish();
        return id;
    };

    QSqlQuery incidents(db);
    incidents.setForwardOnly(true);
    if (!incidents.exec(QStringLiteral("select id, server_id, first_t, last_t, open, end_unknown, samples, peak_blocked,"
                                       " peak_wait_ms, peak_wait_sum_ms, blocked_session_seconds, head_spid,"
                                       " head_statement_id, object from incidents_v3 order by id")))
        return fail(incidents);
    QSqlQuery rows(db);
    QSqlQuery put(db);
    while (incidents.next()) {
        const qint64 id = incidents.value(0).toLongLong();
        const qint64 server = incidents.value(1).toLongLong();
        const qint64 first = incidents.value(2).toLongLong();
        const qint64 headSpid = incidents.value(11).toLongLong();
        qint64 headSession = 0;
        QHash<QString, qint64> byIdentity; // spid|login_time -> session id
        rows.prepare(QStringLiteral("select spid, login_time, login, host, program, db, first_t, last_t, longest_wait_ms,"
                                    " wait_type, wait_resource, was_head, was_blocked, blocked_session_seconds, object, cause"
                                    " from incident_sessions_v3 where incident_id = ?"));
        rows.addBindValue(id);
        if (!rows.exec())
            return fail(rows);
        while (rows.next()) {
            const qint64 spid = rows.value(0).toLongLong();
            const qint64 sid = sessionId(server, spid, rows.value(1), rows.value(2), rows.value(3), rows.value(4), rows.value(5));
            byIdentity.insert(QString::number(spid) + QLatin1Char('|') + rows.value(1).toString(), sid);
            const bool head = rows.value(11).toInt() != 0;
            if (head && spid == headSpid && !headSession)
                headSession = sid;
            put.prepare(QStringLiteral("insert into incident_sessions(incident_id, session_id, first_ms, last_ms,"
                                       " longest_wait_ms, wait_type_id, wait_resource_id, object_id, cause_id, role, blocked_ms)"
                                       " values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
            for (const QVariant &v :
                 {QVariant(id), QVariant(sid), QVariant(rows.value(6).toLongLong() - first),
                  QVariant(rows.value(7).toLongLong() - first), rows.value(8), text(rows.value(9)), text(rows.value(10)),
                  text(rows.value(14)), text(rows.value(15)), QVariant(int(head) + 2 * int(rows.value(12).toInt() != 0)),
                  QVariant(qRound64(rows.value(13).toDouble() * 1000))})
                put.addBindValue(v);
            if (!put.exec())
                return fail(put);
        }
        const auto known = [&](const QVariant &spid, const QVariant &loginTime) {
            const qint64 sid = byIdentity.value(spid.toString() + QLatin1Char('|') + loginTime.toString());
            return sid ? sid : sessionId(server, spid.toLongLong(), loginTime, {}, {}, {}, {});
        };
        rows.prepare(QStringLiteral("select spid, login_time, seq, statement_id from incident_statements_v3 where incident_id = ?"));
        rows.addBindValue(id);
        if (!rows.exec())
            return fail(rows);
        while (rows.next()) {
            put.prepare(QStringLiteral("insert into incident_statements(incident_id, session_id, seq, statement_id)"
                                       " values(?, ?, ?, ?) on conflict do nothing"));
            for (const QVariant &v : {QVariant(id), QVariant(known(rows.value(0), rows.value(1))), rows.value(2), rows.value(3)})
                put.addBindValue(v);
            if (!put.exec())
                return fail(put);
        }
        rows.prepare(QStringLiteral("select t, spid, login_time from incident_heads_v3 where incident_id = ? order by t"));
        rows.addBindValue(id);
        if (!rows.exec())
            return fail(rows);
        while (rows.next()) {
            put.prepare(QStringLiteral("insert into incident_heads(incident_id, at_ms, session_id) values(?, ?, ?)"
                                       " on conflict do nothing"));
            for (const QVariant &v :
                 {QVariant(id), QVariant(rows.value(0).toLongLong() - first), QVariant(known(rows.value(1), rows.value(2)))})
                put.addBindValue(v);
            if (!put.exec())
                return fail(put);
        }
        rows.prepare(QStringLiteral("select spid, login_time, login, host, program, db, blocker, wait_ms, wait_type,"
                                    " wait_resource, status, open_tran, statement_id, object, cause from incident_chain_v3"
                                    " where incident_id = ?"));
        rows.addBindValue(id);
        if (!rows.exec())
            return fail(rows);
        while (rows.next()) {
            const qint64 sid = sessionId(server, rows.value(0).toLongLong(), rows.value(1), rows.value(2), rows.value(3),
                                         rows.value(4), rows.value(5));
            put.prepare(QStringLiteral("insert into incident_chain(incident_id, session_id, blocker, wait_ms, wait_type_id,"
                                       " wait_resource_id, status_id, open_tran, statement_id, object_id, cause_id)"
                                       " values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) on conflict do nothing"));
            for (const QVariant &v : {QVariant(id), QVariant(sid), rows.value(6), rows.value(7), text(rows.value(8)),
                                      text(rows.value(9)), text(rows.value(10)), rows.value(11), rows.value(12),
                                      text(rows.value(13)), text(rows.value(14))})
                put.addBindValue(v);
            if (!put.exec())
                return fail(put);
        }
        // The incident's samples become its timeline points, consecutive equal ones once.
        rows.prepare(QStringLiteral("select t, blocked, longest_ms, sum_ms from samples_v3 where incident_id = ? order by t"));
        rows.addBindValue(id);
        if (!rows.exec())
            return fail(rows);
        QVariant peakTime;
        QVector<qint64> previous;
        while (rows.next()) {
            const QVector<qint64> point{rows.value(1).toLongLong(), rows.value(2).toLongLong(), rows.value(3).toLongLong()};
            if (peakTime.isNull() && point.at(0) == incidents.value(7).toLongLong())
                peakTime = rows.value(0);
            if (point == previous)
                continue;
            previous = point;
            put.prepare(QStringLiteral("insert into incident_points(incident_id, at_ms, blocked, longest_ms, sum_ms)"
                                       " values(?, ?, ?, ?, ?) on conflict do nothing"));
            for (const QVariant &v : {QVariant(id), QVariant(rows.value(0).toLongLong() - first), QVariant(point.at(0)),
                                      QVariant(point.at(1)), QVariant(point.at(2))})
                put.addBindValue(v);
            if (!put.exec())
                return fail(put);
        }
        put.prepare(QStringLiteral("insert into incidents(id, server_id, first_t, last_t, open, end_unknown, samples,"
                                   " peak_blocked, peak_t, peak_wait_ms, peak_wait_sum_ms, blocked_session_seconds,"
                                   " head_session_id, head_statement_id, object_id)"
                                   " values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
        for (const QVariant &v : {incidents.value(0), incidents.value(1), incidents.value(2), incidents.value(3),
                                  incidents.value(4), incidents.value(5), QVariant(incidents.value(6).toInt()),
                                  QVariant(incidents.value(7).toInt()), peakTime, incidents.value(8), incidents.value(9),
                                  incidents.value(10), headSession ? QVariant(headSession) : QVariant(),
                                  incidents.value(12), text(incidents.value(13))})
            put.addBindValue(v);
        if (!put.exec())
            return fail(put);
    }
    // Autoincrement continues after the highest id the file ever gave.
    if (!q.exec(QStringLiteral("delete from sqlite_sequence where name = 'incidents'"))
        || !q.exec(QStringLiteral("insert into sqlite_sequence(name, seq) select 'incidents', max(seq) from"
                                  " (select seq from sqlite_sequence where name = 'incidents_v3'"
                                  " union all select coalesce(max(id), 0) from incidents)")))
        return fail(q);
    QSqlQuery samples(db);
    samples.setForwardOnly(true);
    if (!samples.exec(QStringLiteral("select id, server_id, t, ok, error, duration_ms, statements, blocked, heads,"
                                     " longest_ms, sum_ms, depth, sleeping_open_tran from samples_v3")))
        return fail(samples);
    put.prepare(QStringLiteral("insert into samples(id, server_id, t, ok, error_id, duration_ms, statements, blocked, heads,"
                               " longest_ms, sum_ms, depth, sleeping_open_tran) values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    while (samples.next()) {
        for (int c = 0; c < 13; ++c)
            put.addBindValue(c == 4 ? text(samples.value(4)) : samples.value(c));
        if (!put.exec())
            return fail(put);
    }
    return true;
}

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

bool HistoryStore::migrate(QString *error)
{
    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("pragma user_version")) || !q.next()) {
        *error = sqlError(q);
        return false;
    }
    const int version = q.value(0).toInt();
    // A statement still stepping would keep the tables the steps drop locked.
    q.finish();
    if (version > schemaVersion) {
        *error = QStringLiteral("历史文件的版本 %1 比本程序新").arg(version);
        return false;
    }
    if (version == schemaVersion)
        return true;
    Q_ASSERT(int(steps.size()) == schemaVersion);
    if (!db.transaction()) {
        *error = db.lastError().text();
        return false;
    }
    for (int i = version; i < schemaVersion; ++i) {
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
    if (!execText(db, QStringLiteral("pragma user_version = %1").arg(schemaVersion), error)) {
        db.rollback();
        return false;
    }
    if (!db.commit()) {
        *error = db.lastError().text();
        return false;
    }
    // A file from before version 4 is rebuilt once so that it shrinks by incremental
    // vacuum (a new one is made so by the open).
    if (version > 0 && version < 4) {
        QSqlQuery vacuum(db);
        if (vacuum.exec(QStringLiteral("pragma auto_vacuum = incremental")))
            vacuum.exec(QStringLiteral("vacuum")); // busy: the file shrinks no further, nothing else is lost
    }
    return true;
}

