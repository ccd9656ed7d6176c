/*
 * Implements HistoryStore's queries on the connection named m_connectionName, fetched without
 * opening it, and each read answers empty, nullopt or an invalid time when isOpen() is false.
 * Incident times are stored as milliseconds, with session, head and point times kept as offsets
 * from the incident's first_t and statement bodies kept compressed. incident() assembles one
 * incident through six queries run in turn on one QSqlQuery, all keyed by its id, while
 * incidents(), timeline(), ranking(), servers() and retainedSince() are single queries.
 */
#include "historystore.h"
#include "historytime.h"

#include <QSqlDatabase>
#include <QVariant>

// The reading half of HistoryStore: lists, one incident, the timeline, the ranking,
// the servers and the retention.

using namespace historytime;

namespace {

// A body of four bytes or fewer, NULL included, holds no more than qCompress's length prefix and
// gives an empty text.
QString statementText(const QVariant &body)
{
    const QByteArray bytes = body.toByteArray();
    return bytes.size() <= 4 ? QString() : QString::fromUtf8(qUncompress(bytes));
}

// summaryFrom reads these columns by position, so their order must match it; the left joins keep
// incidents that have no head session, statement or object.
const QString summaryColumns = QStringLiteral(
    "i.id, s.address, i.first_t, i.last_t, i.open, i.end_unknown, i.peak_blocked, i.peak_wait_ms,"
    " i.blocked_session_seconds, h.spid, hl.text, hh.text, hp.text, st.body, o.text, i.joined_into, i.quiet_hours");
const QString summaryJoins = QStringLiteral(
    " from incidents i join servers s on s.id = i.server_id left join sessions h on h.id = i.head_session_id"
    " left join texts hl on hl.id = h.login_id left join texts hh on hh.id = h.host_id"
    " left join texts hp on hp.id = h.program_id left join statements st on st.id = i.head_statement_id"
    " left join texts o on o.id = i.object_id");

// All 17 columns are read in query order; head fields from the left joins read as 0 or empty when
// absent.
IncidentSummary summaryFrom(const QSqlQuery &q)
{
    IncidentSummary s;
    s.id = q.value(0).toLongLong();
    s.server = q.value(1).toString();
    s.first = fromMs(q.value(2).toLongLong());
    s.last = fromMs(q.value(3).toLongLong());
    s.open = q.value(4).toInt() != 0;
    s.endUnknown = q.value(5).toInt() != 0;
    s.peakBlocked = q.value(6).toInt();
    s.peakWaitMs = q.value(7).toLongLong();
    s.blockedSessionSeconds = q.value(8).toDouble();
    s.headSpid = q.value(9).toLongLong();
    s.headLogin = q.value(10).toString();
    s.headHost = q.value(11).toString();
    s.headProgram = q.value(12).toString();
    s.headStatement = statementText(q.value(13));
    s.object = q.value(14).toString();
    s.joinedInto = q.value(15).toLongLong();
    s.quietHours = q.value(16).toInt() != 0;
    return s;
}

// A login_time of 0 or NULL gives an invalid QDateTime rather than the epoch.
QDateTime loginTimeFrom(const QVariant &v)
{
    return v.toLongLong() ? fromMs(v.toLongLong()) : QDateTime();
}

} // namespace

QVector<IncidentSummary> HistoryStore::incidents(const QDateTime &from, const QDateTime &to, const QString &server) const
{
    QVector<IncidentSummary> out;
    if (!isOpen())
        return out;
    // The false argument returns the existing connection without trying to open it.
    QSqlQuery q(QSqlDatabase::database(m_connectionName, false));
    q.setForwardOnly(true);
    // Lists incidents with last_t >= from and first_t < to, so one ending exactly at from is still
    // included; the server clause and its bound value are added together only for a non-empty
    // server.
    q.prepare(QStringLiteral("select %1%2 where i.last_t >= ? and i.first_t < ? %3 order by i.first_t, i.id")
                  .arg(summaryColumns, summaryJoins, server.isEmpty() ? QString() : QStringLiteral("and s.address = ?")));
    q.addBindValue(ms(from));
    q.addBindValue(ms(to));
    if (!server.isEmpty())
        q.addBindValue(server);
    if (!q.exec())
        return out;
    while (q.next())
        out.append(summaryFrom(q));
    return out;
}

std::optional<Incident> HistoryStore::incident(qint64 id) const
{
    if (!isOpen())
        return std::nullopt;
    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    QSqlQuery q(db);
    q.prepare(QStringLiteral("select s.address, i.first_t, i.last_t, i.open, i.end_unknown, i.samples, i.peak_blocked,"
                             " i.peak_wait_ms, i.peak_wait_sum_ms, i.blocked_session_seconds, i.joined_into, i.peak_t,"
                             " i.quiet_hours"
                             " from incidents i join servers s on s.id = i.server_id where i.id = ?"));
    q.addBindValue(id);
    // No row or a failed query gives nullopt; a later query that fails only leaves its list empty.
    if (!q.exec() || !q.next())
        return std::nullopt;
    Incident in;
    in.id = id;
    in.server = q.value(0).toString();
    in.first = fromMs(q.value(1).toLongLong());
    in.last = fromMs(q.value(2).toLongLong());
    in.open = q.value(3).toInt() != 0;
    in.endUnknown = q.value(4).toInt() != 0;
    in.samples = q.value(5).toInt();
    in.peakBlocked = q.value(6).toInt();
    in.peakWaitMs = q.value(7).toLongLong();
    in.peakWaitSumMs = q.value(8).toLongLong();
    in.blockedSessionSeconds = q.value(9).toDouble();
    in.joinedInto = q.value(10).toLongLong();
    // peak_t may be NULL, and then peakTime keeps its default.
    if (!q.value(11).isNull())
        in.peakTime = fromMs(q.value(11).toLongLong());
    in.quietHours = q.value(12).toInt() != 0;
    // first is kept as raw milliseconds so the offsets of the later rows can be added to it.
    const qint64 first = q.value(1).toLongLong();

    // Joins each row's session and its login, host, program and database texts; it is spliced
    // after the alias x in the session and chain queries.
    const QString facts = QStringLiteral(
        " join sessions f on f.id = x.session_id left join texts fl on fl.id = f.login_id"
        " left join texts fh on fh.id = f.host_id left join texts fp on fp.id = f.program_id"
        " left join texts fd on fd.id = f.db_id");
    // Maps a session id to its position in in.sessions so statement rows can find their session.
    QHash<qint64, int> sessionIndex; // by session id
    q.prepare(QStringLiteral("select x.session_id, f.spid, f.login_time, fl.text, fh.text, fp.text, fd.text, x.first_ms,"
                             " x.last_ms, x.longest_wait_ms, wt.text, wr.text, x.role, x.blocked_ms, o.text, c.text"
                             " from incident_sessions x%1 left join texts wt on wt.id = x.wait_type_id"
                             " left join texts wr on wr.id = x.wait_resource_id left join texts o on o.id = x.object_id"
                             " left join texts c on c.id = x.cause_id where x.incident_id = ? order by x.first_ms, f.spid")
                  .arg(facts));
    q.addBindValue(id);
    if (q.exec()) {
        while (q.next()) {
            IncidentSession s;
            s.spid = q.value(1).toLongLong();
            s.loginTime = loginTimeFrom(q.value(2));
            s.login = q.value(3).toString();
            s.host = q.value(4).toString();
            s.program = q.value(5).toString();
            s.database = q.value(6).toString();
            // Offsets count from first_t: a first_t of 1,000,000 with first_ms 2,500 gives
            // 1,002,500 ms.
            s.firstSeen = fromMs(first + q.value(7).toLongLong());
            s.lastSeen = fromMs(first + q.value(8).toLongLong());
            s.longestWaitMs = q.value(9).toLongLong();
            s.waitType = q.value(10).toString();
            s.waitResource = q.value(11).toString();
            // Bit 1 of role marks the head and bit 2 a blocked session; blocked_ms is turned into
            // seconds.
            s.wasHead = (q.value(12).toInt() & 1) != 0;
            s.wasBlocked = (q.value(12).toInt() & 2) != 0;
            s.blockedSessionSeconds = q.value(13).toDouble() / 1000.0;
            s.object = q.value(14).toString();
            s.cause = q.value(15).toString();
            sessionIndex.insert(q.value(0).toLongLong(), int(in.sessions.size()));
            in.sessions.append(s);
        }
    }
    // Rows come by session and seq; rows of a session not loaded above are dropped and a text
    // already in the session's list is skipped. Each row is uncompressed even when the same
    // statement repeats.
    q.prepare(QStringLiteral("select x.session_id, st.body from incident_statements x"
                             " join statements st on st.id = x.statement_id where x.incident_id = ? order by x.session_id, x.seq"));
    q.addBindValue(id);
    if (q.exec()) {
        while (q.next()) {
            const auto at = sessionIndex.constFind(q.value(0).toLongLong());
            const QString text = statementText(q.value(1));
            if (at != sessionIndex.constEnd() && !in.sessions[*at].statements.contains(text))
                in.sessions[*at].statements.append(text);
        }
    }
    // Head changes in time order, each at first_t plus its offset.
    q.prepare(QStringLiteral("select x.at_ms, f.spid, f.login_time from incident_heads x join sessions f on f.id = x.session_id"
                             " where x.incident_id = ? order by x.at_ms"));
    q.addBindValue(id);
    if (q.exec())
        while (q.next())
            in.heads.append({fromMs(first + q.value(0).toLongLong()), q.value(1).toLongLong(), loginTimeFrom(q.value(2))});
    // The peak chain is read in spid order; texts whose id has no row read as empty through the
    // left joins.
    q.prepare(QStringLiteral("select f.spid, x.blocker, f.login_time, x.wait_ms, wt.text, wr.text, fl.text, fh.text, fp.text,"
                             " fd.text, ss.text, x.open_tran, st.body, o.text, c.text from incident_chain x%1"
                             " left join texts wt on wt.id = x.wait_type_id left join texts wr on wr.id = x.wait_resource_id"
                             " left join texts ss on ss.id = x.status_id left join statements st on st.id = x.statement_id"
                             " left join texts o on o.id = x.object_id left join texts c on c.id = x.cause_id"
                             " where x.incident_id = ? order by f.spid")
                  .arg(facts));
    q.addBindValue(id);
    if (q.exec()) {
        while (q.next()) {
            SampledSession s;
            s.spid = q.value(0).toLongLong();
            s.blocker = q.value(1).toLongLong();
            s.loginTime = loginTimeFrom(q.value(2));
            s.waitMs = q.value(3).toLongLong();
            s.waitType = q.value(4).toString();
            s.waitResource = q.value(5).toString();
            s.login = q.value(6).toString();
            s.host = q.value(7).toString();
            s.program = q.value(8).toString();
            s.database = q.value(9).toString();
            s.status = q.value(10).toString();
            s.openTran = q.value(11).toLongLong();
            s.statement = statementText(q.value(12));
            s.object = q.value(13).toString();
            s.cause = q.value(14).toString();
            in.peakChain.append(s);
        }
    }
    // After the loop grows holds the flag of the last point only.
    q.prepare(QStringLiteral("select at_ms, blocked, longest_ms, sum_ms, grows from incident_points where incident_id = ?"
                             " order by at_ms"));
    q.addBindValue(id);
    bool grows = false;
    if (q.exec())
        while (q.next()) {
            in.points.append({fromMs(first + q.value(0).toLongLong()), q.value(1).toInt(), q.value(2).toLongLong(),
                              q.value(3).toLongLong()});
            grows = q.value(4).toInt() != 0;
        }
    // The last point holds, or its waits grow, until the last sample.
    if (!in.points.isEmpty() && in.points.last().time < in.last) {
        // Example: last point at 10:00:00 with 3 blocked, longest 5,000 and sum 12,000 ms, last at
        // 10:00:20: dt is 20,000, so with grows the copy has longest 25,000 and sum 72,000,
        // otherwise it repeats the values at 10:00:20.
        IncidentPoint end = in.points.last();
        const qint64 dt = end.time.msecsTo(in.last);
        end.time = in.last;
        if (grows) {
            end.longestWaitMs += dt;
            end.waitSumMs += qint64(end.blocked) * dt;
        }
        in.points.append(end);
    }
    return in;
}

QVector<TimelinePoint> HistoryStore::timeline(const QDateTime &from, const QDateTime &to, const QString &server) const
{
    QVector<TimelinePoint> out;
    if (!isOpen())
        return out;
    QSqlQuery q(QSqlDatabase::database(m_connectionName, false));
    q.setForwardOnly(true);
    // A server is required: only samples of that address in [from, to) come back, oldest first.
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

QVector<RankingRow> HistoryStore::ranking(Grouping grouping, const QDateTime &from, const QDateTime &to,
                                          const QString &server) const
{
    QVector<RankingRow> out;
    if (!isOpen())
        return out;
    // key is the SQL naming each group; ByStatement also joins the session's statement with seq 0
    // and groups by its compressed body.
    QString key;
    QString join;
    switch (grouping) {
    case ByProgram: key = QStringLiteral("(select text from texts where id = f.program_id)"); break;
    case ByLogin: key = QStringLiteral("(select text from texts where id = f.login_id)"); break;
    case ByHost: key = QStringLiteral("(select text from texts where id = f.host_id)"); break;
    case ByObject: key = QStringLiteral("(select text from texts where id = i.object_id)"); break;
    case ByStatement:
        key = QStringLiteral("st.body");
        join = QStringLiteral(" left join incident_statements y on y.incident_id = x.incident_id and y.session_id = x.session_id"
                              " and y.seq = 0 left join statements st on st.id = y.statement_id");
        break;
    }
    QSqlQuery q(QSqlDatabase::database(m_connectionName, false));
    q.setForwardOnly(true);
    // Only head sessions (role bit 1) count; each group sums blocked seconds and counts distinct
    // incidents, heads without a text form the group '', and incidents are chosen by first_t in
    // [from, to).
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
    // For ByStatement the compressed key is uncompressed here; the '' of an absent statement reads
    // as an empty text.
    if (q.exec())
        while (q.next())
            out.append({grouping == ByStatement ? statementText(q.value(0)) : q.value(0).toString(), q.value(1).toDouble(),
                        q.value(2).toInt()});
    return out;
}

QStringList HistoryStore::servers() const
{
    QStringList out;
    if (!isOpen())
        return out;
    QSqlQuery q(QSqlDatabase::database(m_connectionName, false));
    // Addresses in alphabetical order; a failed query gives an empty list.
    if (q.exec(QStringLiteral("select address from servers order by address")))
        while (q.next())
            out << q.value(0).toString();
    return out;
}

QDateTime HistoryStore::retainedSince() const
{
    if (!isOpen())
        return {};
    QSqlQuery q(QSqlDatabase::database(m_connectionName, false));
    // The retained_since value is read as milliseconds; a missing row or failed query gives an
    // invalid QDateTime.
    if (q.exec(QStringLiteral("select value from meta where key = 'retained_since'")) && q.next())
        return fromMs(q.value(0).toLongLong());
    return {};
}
