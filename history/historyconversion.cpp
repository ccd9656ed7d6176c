/*
 * Converts rows of older schema versions into the current tables as steps of historyschema's
 * migration. compressStatements copies each statement with its text compressed. convertToChains
 * walks incidents_v3 in id order, and for each incident rebuilds its sessions, statements, heads,
 * chain and timeline points before writing the incident row itself; it then copies the samples.
 * Along the way, repeated texts become ids in the texts table through a cached TextIds, sessions
 * become rows keyed by server, spid and login time, and times inside an incident become
 * milliseconds after its first_t. A failed read or insert of rows stops the conversion with
 * `error` set.
 */
#include "historyconversion.h"
#include "historytime.h"

#include <QHash>
#include <QSqlQuery>
#include <QVariant>

using namespace historytime;

namespace historyschema {
// Version 3 keeps statements compressed (zlib through qCompress, found by the SHA-256 of
// their UTF-8 text); the old rows are converted here.
bool compressStatements(QSqlDatabase db, QString *error)
{
    // The error reported is read's when its query failed, otherwise insert's failed prepare.
    QSqlQuery read(db);
    QSqlQuery insert(db);
    if (!read.exec(QStringLiteral("select id, hash, text from statements_v2"))
        || !insert.prepare(QStringLiteral("insert into statements(id, hash, body) values(?, ?, ?)"))) {
        *error = sqlError(read.lastError().isValid() ? read : insert);
        return false;
    }
    while (read.next()) {
        // Id and hash are copied unchanged, so rows that point at a statement id still do.
        insert.addBindValue(read.value(0));
        insert.addBindValue(read.value(1));
        // qCompress output starts with the uncompressed size, which qUncompress needs to read it
        // back.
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
namespace {

// Maps a text to its row id in texts, inserting it when new and remembering every id in m_ids, so
// each distinct text costs its two queries once per conversion.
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
        // An empty or null text gets a null id instead of a row.
        if (t.isEmpty())
            return {};
        if (const auto it = m_ids.constFind(t); it != m_ids.constEnd())
            return *it;
        m_insert.addBindValue(t);
        m_select.addBindValue(t);
        // The insert does nothing for a text already stored, so the select finds the id either
        // way.
        if (!m_insert.exec() || !m_select.exec() || !m_select.next())
            return {};
        const qint64 id = m_select.value(0).toLongLong();
        // Finished so the select can run again with the next text.
        m_select.finish();
        m_ids.insert(t, id);
        return id;
    }

private:
    QSqlQuery m_insert;
    QSqlQuery m_select;
    QHash<QString, qint64> m_ids;
};

} // namespace

// Needs both the _v3 tables and the new tables in place. The _v3 rows are only read; in
// sqlite_sequence, the row for incidents is replaced.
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
    // Finds or creates the session of a server, spid and login time and returns its id, or 0 when
    // a query fails or finds nothing. The login time text becomes epoch milliseconds, or 0 when it
    // does not parse. Login, host, program and database are kept only from the call that creates
    // the row, since later inserts conflict and do nothing.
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
    // Forward-only, so the outer loop streams incidents while other queries run on the same
    // connection.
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
        // Keyed by spid, "|" and the raw login time text, so statements and heads find the
        // sessions of this incident's session rows without parsing the time again.
        QHash<QString, qint64> byIdentity; // spid|login_time -> session id
        // One query object serves several statements, so each is prepared again before use.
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
            // The head session is the first row marked head whose spid is the incident's head
            // spid; with none it stays 0, and head_session_id is written as null.
            if (head && spid == headSpid && !headSession)
                headSession = sid;
            put.prepare(QStringLiteral("insert into incident_sessions(incident_id, session_id, first_ms, last_ms,"
                                       " longest_wait_ms, wait_type_id, wait_resource_id, object_id, cause_id, role, blocked_ms)"
                                       " values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
            // Times become offsets from the incident's first_t: with first_t 1000 and a row seen
            // from 1500 to 4000, first_ms is 500 and last_ms 3000. Role packs head as 1 and
            // blocked as 2, so a blocked head is 3. Blocked seconds become rounded milliseconds,
            // 2.5 becoming 2500.
            for (const QVariant &v :
                 {QVariant(id), QVariant(sid), QVariant(rows.value(6).toLongLong() - first),
                  QVariant(rows.value(7).toLongLong() - first), rows.value(8), text(rows.value(9)), text(rows.value(10)),
                  text(rows.value(14)), text(rows.value(15)), QVariant(int(head) + 2 * int(rows.value(12).toInt() != 0)),
                  QVariant(qRound64(rows.value(13).toDouble() * 1000))})
                put.addBindValue(v);
            if (!put.exec())
                return fail(put);
        }
        // A session found among this incident's session rows is reused; otherwise one is found or
        // made with no texts.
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
            // Chain rows carry their own texts, so their sessions are found or made with them, not
            // through byIdentity.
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
        // The peak time is that of the first sample whose blocked count equals the incident's
        // peak_blocked. It is checked before the skip below, so it may belong to a sample not kept
        // as a point, and with no match peak_t stays null. Samples (3,100,200), (3,100,200),
        // (4,90,300) keep the first and third as points.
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
        // samples and peak_blocked are read back as int, and the head session is null when none
        // was found.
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
    // Samples keep their ids, and only the error column, the fifth, becomes a text id. Unlike the
    // loops above, the insert is prepared once, since its statement never changes.
    QSqlQuery samples(db);
    samples.setForwardOnly(true);
    if (!samples.exec(QStringLiteral("select id, server_id, t, ok, error, duration_ms, statements, blocked, heads,"
                                     " longest_ms, sum_ms, depth, sleeping_open_tran from samples_v3")))
        return fail(samples);
    put.prepare(QStringLiteral("insert into samples(id, server_id, t, ok, error_id, duration_ms, statements, blocked, heads,"
                               " longest_ms, sum_ms, depth, sleeping_open_tran) values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    while (samples.next()) {
        // 13 is the column count of both the select and the insert.
        for (int c = 0; c < 13; ++c)
            put.addBindValue(c == 4 ? text(samples.value(4)) : samples.value(c));
        if (!put.exec())
            return fail(put);
    }
    return true;
}

} // namespace historyschema
