/*
 * Answers history queries from the tables of the history file through the connection's database,
 * building incident summaries, full incidents, sample timelines, head rankings and the server
 * list. Times are stored as milliseconds: incident rows hold absolute first_t and last_t, while
 * sessions, heads and points hold offsets from the incident's first_t that are added back on
 * reading. Statement bodies are stored compressed and turned back into text by statementText.
 * incidentsById loads any number of incidents with one query per table by passing the ids as a
 * single JSON array, and incident() is a one-id call of it.
 */
#include "historyreader.h"
#include "historyconnection.h"
#include "historyrows.h"
#include "historytime.h"

#include <QSqlDatabase>
#include <QVariant>

using namespace historytime;

namespace {

// qCompress output begins with a 4-byte length, so a body of four bytes or fewer, including NULL
// which gives no bytes, has no payload and reads as an empty text.
QString statementText(const QVariant &body)
{
    const QByteArray bytes = body.toByteArray();
    return bytes.size() <= 4 ? QString() : QString::fromUtf8(qUncompress(bytes));
}

// summaryFrom reads these columns by position, so their order must match it; the head's texts,
// statement and object come from left joins, so an incident without them still yields a row with
// NULLs there.
const QString summaryColumns = QStringLiteral(
    "i.id, s.address, i.first_t, i.last_t, i.open, i.end_unknown, i.peak_blocked, i.peak_wait_ms,"
    " i.blocked_session_seconds, h.spid, hl.text, hh.text, hp.text, st.body, o.text, i.joined_into, i.quiet_hours");
const QString summaryJoins = QStringLiteral(
    " from incidents i join servers s on s.id = i.server_id left join sessions h on h.id = i.head_session_id"
    " left join texts hl on hl.id = h.login_id left join texts hh on hh.id = h.host_id"
    " left join texts hp on hp.id = h.program_id left join statements st on st.id = i.head_statement_id"
    " left join texts o on o.id = i.object_id");

// Columns 13 to 16 are read here: the compressed head statement, the object text, joined_into and
// quiet_hours as a flag.
IncidentSummary summaryFrom(const QSqlQuery &q)
{
    IncidentSummary s;
    historyrows::readSummary(q, &s);
    s.headStatement = statementText(q.value(13));
    s.object = q.value(14).toString();
    s.joinedInto = q.value(15).toLongLong();
    s.quietHours = q.value(16).toInt() != 0;
    return s;
}

} // namespace

QVector<IncidentSummary> HistoryReader::incidents(const QDateTime &from, const QDateTime &to, const QString &server) const
{
    QVector<IncidentSummary> out;
    if (!m_db.isOpen())
        return out;
    QSqlQuery q(m_db.database());
    q.setForwardOnly(true);
    // Overlap with [from, to): an incident from 10:00 to 10:05 is listed for a range starting at
    // 10:05, since last_t >= from, but not for one ending at 10:00. The server condition is added
    // only when a server is given, and its value is bound last to match its place.
    q.prepare(QStringLiteral("select %1%2 where i.last_t >= ? and i.first_t < ? %3 order by i.first_t, i.id")
                  .arg(summaryColumns, summaryJoins, server.isEmpty() ? QString() : QStringLiteral("and s.address = ?")));
    q.addBindValue(ms(from));
    q.addBindValue(ms(to));
    if (!server.isEmpty())
        q.addBindValue(server);
    // A failed query answers the same empty list as a range without incidents.
    if (!q.exec())
        return out;
    while (q.next())
        out.append(summaryFrom(q));
    return out;
}

std::optional<Incident> HistoryReader::incident(qint64 id) const
{
    QVector<Incident> found = incidentsById({id});
    if (found.isEmpty())
        return std::nullopt;
    return std::move(found.first());
}

QVector<Incident> HistoryReader::incidentsById(const QVector<qint64> &ids) const
{
    QVector<Incident> out;
    if (!m_db.isOpen() || ids.isEmpty())
        return out;
    // The ids become one JSON array text, for example [3,7,12], bound to json_each in every query,
    // so the number of statements does not grow with the ids and a repeated id still matches each
    // row once through the in test.
    QString list = QStringLiteral("[");
    for (int i = 0; i < ids.size(); ++i)
        list += (i ? QStringLiteral(",") : QString()) + QString::number(ids[i]);
    list += QLatin1Char(']');
    QSqlDatabase db = m_db.database();
    QSqlQuery q(db);
    q.setForwardOnly(true);
    // Every query below is prepared on the same QSqlQuery with the same list; only a failure of
    // the first empties the whole answer, a later failure just leaves that part of each incident
    // empty.
    const auto run = [&](const QString &sql) {
        q.prepare(sql);
        q.addBindValue(list);
        return q.exec();
    };
    const QString chosen = QStringLiteral(" in (select value from json_each(?))");
    if (!run(QStringLiteral("select i.id, s.address, i.first_t, i.last_t, i.open, i.end_unknown, i.samples, i.peak_blocked,"
                            " i.peak_wait_ms, i.peak_wait_sum_ms, i.blocked_session_seconds, i.joined_into, i.peak_t,"
                            " i.quiet_hours from incidents i join servers s on s.id = i.server_id where i.id%1 order by i.id")
                 .arg(chosen)))
        return out;
    QHash<qint64, int> index;   // by incident id
    QHash<qint64, qint64> first; // each incident's first_t, which its times count from
    // Rows come in id order; index and first let the later queries find each incident's entry and
    // turn its offsets back into times.
    while (q.next()) {
        Incident in;
        in.id = q.value(0).toLongLong();
        historyrows::readIncident(q, 1, &in);
        first.insert(in.id, q.value(2).toLongLong());
        index.insert(in.id, int(out.size()));
        out.append(std::move(in));
    }
    // Statements repeat across incidents: each is uncompressed once.
    QHash<qint64, QString> statements;
    // A NULL statement id from a left join gives an empty text without touching the cache.
    const auto statement = [&](const QVariant &id, const QVariant &body) {
        if (id.isNull())
            return QString();
        auto it = statements.find(id.toLongLong());
        if (it == statements.end())
            it = statements.insert(id.toLongLong(), statementText(body));
        return *it;
    };

    // Joins each row's session and its login, host, program and database texts; it is spliced
    // after the alias x in the session and chain queries.
    const QString facts = QStringLiteral(
        " join sessions f on f.id = x.session_id left join texts fl on fl.id = f.login_id"
        " left join texts fh on fh.id = f.host_id left join texts fp on fp.id = f.program_id"
        " left join texts fd on fd.id = f.db_id");
    // A session can take part in several incidents, so its place in an incident's session list is
    // keyed by both ids.
    QHash<QPair<qint64, qint64>, int> sessionIndex; // by incident and session id
    if (run(QStringLiteral("select x.incident_id, x.session_id, f.spid, f.login_time, fl.text, fh.text, fp.text, fd.text,"
                           " x.first_ms, x.last_ms, x.longest_wait_ms, wt.text, wr.text, x.role, x.blocked_ms, o.text, c.text"
                           " from incident_sessions x%1 left join texts wt on wt.id = x.wait_type_id"
                           " left join texts wr on wr.id = x.wait_resource_id left join texts o on o.id = x.object_id"
                           " left join texts c on c.id = x.cause_id where x.incident_id%2"
                           " order by x.incident_id, x.first_ms, f.spid")
                .arg(facts, chosen))) {
        while (q.next()) {
            const qint64 incident = q.value(0).toLongLong();
            Incident &in = out[index.value(incident)];
            const qint64 start = first.value(incident);
            IncidentSession s;
            s.spid = q.value(2).toLongLong();
            s.loginTime = historyrows::loginTimeFrom(q.value(3));
            s.login = q.value(4).toString();
            s.host = q.value(5).toString();
            s.program = q.value(6).toString();
            s.database = q.value(7).toString();
            // Offsets are added to the incident's first_t: a first_t of 1,000,000 and a first_ms
            // of 2,500 give 1,002,500 ms.
            s.firstSeen = fromMs(start + q.value(8).toLongLong());
            s.lastSeen = fromMs(start + q.value(9).toLongLong());
            s.longestWaitMs = q.value(10).toLongLong();
            s.waitType = q.value(11).toString();
            s.waitResource = q.value(12).toString();
            // Bit 1 of role marks the head, bit 2 a blocked session; blocked_ms is turned into
            // seconds on the next lines.
            s.wasHead = (q.value(13).toInt() & 1) != 0;
            s.wasBlocked = (q.value(13).toInt() & 2) != 0;
            s.blockedSessionSeconds = q.value(14).toDouble() / 1000.0;
            s.object = q.value(15).toString();
            s.cause = q.value(16).toString();
            sessionIndex.insert({incident, q.value(1).toLongLong()}, int(in.sessions.size()));
            in.sessions.append(s);
        }
    }
    // Statements come in seq order per session; rows of a session not loaded above are skipped,
    // and a text already in the session's list is not added again, so the list keeps first
    // occurrences in order.
    if (run(QStringLiteral("select x.incident_id, x.session_id, st.id, st.body from incident_statements x"
                           " join statements st on st.id = x.statement_id where x.incident_id%1"
                           " order by x.incident_id, x.session_id, x.seq")
                .arg(chosen))) {
        while (q.next()) {
            const qint64 incident = q.value(0).toLongLong();
            const auto at = sessionIndex.constFind({incident, q.value(1).toLongLong()});
            if (at == sessionIndex.constEnd())
                continue;
            QStringList &texts = out[index.value(incident)].sessions[*at].statements;
            const QString text = statement(q.value(2), q.value(3));
            if (!texts.contains(text))
                texts.append(text);
        }
    }
    // Head changes are listed per incident in time order, each at first_t plus its offset.
    if (run(QStringLiteral("select x.incident_id, x.at_ms, f.spid, f.login_time from incident_heads x"
                           " join sessions f on f.id = x.session_id where x.incident_id%1 order by x.incident_id, x.at_ms")
                .arg(chosen)))
        while (q.next()) {
            const qint64 incident = q.value(0).toLongLong();
            out[index.value(incident)].heads.append({fromMs(first.value(incident) + q.value(1).toLongLong()),
                                                     q.value(2).toLongLong(), historyrows::loginTimeFrom(q.value(3))});
        }
    // The chain rows of all incidents share one loop; each goes to its incident's peakChain in
    // spid order, with its statement through the cache.
    if (run(QStringLiteral("select x.incident_id, f.spid, x.blocker, f.login_time, x.wait_ms, wt.text, wr.text, fl.text,"
                           " fh.text, fp.text, fd.text, ss.text, x.open_tran, st.id, st.body, o.text, c.text"
                           " from incident_chain x%1"
                           " left join texts wt on wt.id = x.wait_type_id left join texts wr on wr.id = x.wait_resource_id"
                           " left join texts ss on ss.id = x.status_id left join statements st on st.id = x.statement_id"
                           " left join texts o on o.id = x.object_id left join texts c on c.id = x.cause_id"
                           " where x.incident_id%2 order by x.incident_id, f.spid")
                .arg(facts, chosen))) {
        while (q.next()) {
            SampledSession s;
            s.spid = q.value(1).toLongLong();
            s.blocker = q.value(2).toLongLong();
            s.loginTime = historyrows::loginTimeFrom(q.value(3));
            s.waitMs = q.value(4).toLongLong();
            s.waitType = q.value(5).toString();
            s.waitResource = q.value(6).toString();
            s.login = q.value(7).toString();
            s.host = q.value(8).toString();
            s.program = q.value(9).toString();
            s.database = q.value(10).toString();
            s.status = q.value(11).toString();
            s.openTran = q.value(12).toLongLong();
            s.statement = statement(q.value(13), q.value(14));
            s.object = q.value(15).toString();
            s.cause = q.value(16).toString();
            out[index.value(q.value(0).toLongLong())].peakChain.append(s);
        }
    }
    // Because rows come in at_ms order, growing ends up holding just the incidents whose last
    // point has grows set.
    QSet<qint64> growing;
    if (run(QStringLiteral("select incident_id, at_ms, blocked, longest_ms, sum_ms, grows from incident_points"
                           " where incident_id%1 order by incident_id, at_ms")
                .arg(chosen)))
        while (q.next()) {
            const qint64 incident = q.value(0).toLongLong();
            out[index.value(incident)].points.append({fromMs(first.value(incident) + q.value(1).toLongLong()),
                                                      q.value(2).toInt(), q.value(3).toLongLong(), q.value(4).toLongLong()});
            // The last point's says whether the waits grow after it.
            if (q.value(5).toInt() != 0)
                growing.insert(incident);
            else
                growing.remove(incident);
        }
    // This runs after every point is read, since only then is each incident's last point and its
    // grows flag known.
    for (Incident &in : out) {
        // The last point holds, or its waits grow, until the last sample.
        if (in.points.isEmpty() || in.points.last().time >= in.last)
            continue;
        // Example: last point at 10:00:00 with 3 blocked, longest 5,000 and sum 12,000 ms, last
        // sample at 10:00:20: dt is 20,000, so a growing point is repeated with longest 25,000 and
        // sum 72,000, any other point unchanged at 10:00:20.
        IncidentPoint end = in.points.last();
        const qint64 dt = end.time.msecsTo(in.last);
        end.time = in.last;
        if (growing.contains(in.id)) {
            end.longestWaitMs += dt;
            end.waitSumMs += qint64(end.blocked) * dt;
        }
        in.points.append(end);
    }
    return out;
}

// A server is required here: only samples of that address in [from, to) are returned, oldest
// first; a failed query gives an empty list.
QVector<TimelinePoint> HistoryReader::timeline(const QDateTime &from, const QDateTime &to, const QString &server) const
{
    QVector<TimelinePoint> out;
    if (!m_db.isOpen())
        return out;
    QSqlQuery q(m_db.database());
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("select x.t, x.ok, x.blocked, x.longest_ms from samples x join servers s on s.id = x.server_id"
                             " where s.address = ? and x.t >= ? and x.t < ? order by x.t"));
    q.addBindValue(server);
    q.addBindValue(ms(from));
    q.addBindValue(ms(to));
    if (q.exec())
        while (q.next())
            out.append({fromMs(q.value(0).toLongLong()), q.value(1).toInt() != 0, q.value(2).toInt(), q.value(3).toLongLong()});
    return out;
}

QVector<RankingRow> HistoryReader::ranking(HistorySource::Grouping grouping, const QDateTime &from, const QDateTime &to,
                                          const QString &server) const
{
    QVector<RankingRow> out;
    if (!m_db.isOpen())
        return out;
    // key is the SQL naming each group; ByStatement also joins the session's statement with seq 0
    // and groups by its compressed body.
    QString key;
    QString join;
    switch (grouping) {
    case HistorySource::ByProgram: key = QStringLiteral("(select text from texts where id = f.program_id)"); break;
    case HistorySource::ByLogin: key = QStringLiteral("(select text from texts where id = f.login_id)"); break;
    case HistorySource::ByHost: key = QStringLiteral("(select text from texts where id = f.host_id)"); break;
    case HistorySource::ByObject: key = QStringLiteral("(select text from texts where id = i.object_id)"); break;
    case HistorySource::ByStatement:
        key = QStringLiteral("st.body");
        join = QStringLiteral(" left join incident_statements y on y.incident_id = x.incident_id and y.session_id = x.session_id"
                              " and y.seq = 0 left join statements st on st.id = y.statement_id");
        break;
    }
    QSqlQuery q(m_db.database());
    q.setForwardOnly(true);
    // Only sessions with role bit 1 (heads) count; per group the blocked seconds are summed and
    // the distinct incidents counted, and heads without a text fall into the group ''. Incidents
    // are chosen by first_t in [from, to), not by overlap as in incidents().
    q.prepare(QStringLiteral("select coalesce(%1, ''), sum(x.blocked_ms) / 1000.0, count(distinct x.incident_id)"
                             " from incident_sessions x join incidents i on i.id = x.incident_id"
                             " join sessions f on f.id = x.session_id join servers s on s.id = i.server_id%2"
                             " where (x.role & 1) = 1 and i.first_t >= ? and i.first_t < ? %3"
                             " group by 1 order by 2 desc, 1")
                  .arg(key, join, server.isEmpty() ? QString() : QStringLiteral("and s.address = ?")));
    q.addBindValue(ms(from));
    q.addBindValue(ms(to));
    if (!server.isEmpty())
        q.addBindValue(server);
    // For ByStatement the key is the compressed body, so it is uncompressed here; the '' of an
    // absent statement reads as an empty text.
    if (q.exec())
        while (q.next())
            out.append({grouping == HistorySource::ByStatement ? statementText(q.value(0)) : q.value(0).toString(), q.value(1).toDouble(),
                        q.value(2).toInt()});
    return out;
}

// Addresses in alphabetical order; empty when the file is closed or the query fails.
QStringList HistoryReader::servers() const
{
    QStringList out;
    if (!m_db.isOpen())
        return out;
    QSqlQuery q(m_db.database());
    if (q.exec(QStringLiteral("select address from servers order by address")))
        while (q.next())
            out << q.value(0).toString();
    return out;
}
