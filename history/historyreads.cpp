#include "historystore.h"
#include "historytime.h"

#include <QSqlDatabase>
#include <QVariant>

// The reading half of HistoryStore: lists, one incident, the timeline, the ranking,
// the servers and the retention.

using namespace historytime;

namespace {

QString statementText(const QVariant &body)
{
    const QByteArray bytes = body.toByteArray();
    return bytes.size() <= 4 ? QString() : QString::fromUtf8(qUncompress(bytes));
}

const QString summaryColumns = QStringLiteral(
    "i.id, s.address, i.first_t, i.last_t, i.open, i.end_unknown, i.peak_blocked, i.peak_wait_ms,"
    " i.blocked_session_seconds, i.head_spid, i.head_login, i.head_host, i.head_program, st.body, i.object");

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
    return s;
}

} // namespace

QVector<IncidentSummary> HistoryStore::incidents(const QDateTime &from, const QDateTime &to, const QString &server) const
{
    QVector<IncidentSummary> out;
    if (!isOpen())
        return out;
    QSqlQuery q(QSqlDatabase::database(m_connectionName, false));
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("select %1 from incidents i join servers s on s.id = i.server_id"
                             " left join statements st on st.id = i.head_statement_id"
                             " where i.last_t >= ? and i.first_t < ? %2 order by i.first_t, i.id")
                  .arg(summaryColumns, server.isEmpty() ? QString() : QStringLiteral("and s.address = ?")));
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
                             " i.peak_wait_ms, i.peak_wait_sum_ms, i.blocked_session_seconds"
                             " from incidents i join servers s on s.id = i.server_id where i.id = ?"));
    q.addBindValue(id);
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

    q.prepare(QStringLiteral("select spid, login_time, login, host, program, db, first_t, last_t, longest_wait_ms,"
                             " wait_type, wait_resource, was_head, was_blocked, blocked_session_seconds, object, cause"
                             " from incident_sessions where incident_id = ? order by first_t, spid"));
    q.addBindValue(id);
    if (q.exec()) {
        while (q.next()) {
            IncidentSession s;
            s.spid = q.value(0).toLongLong();
            s.loginTime = serverTimeFrom(q.value(1).toString());
            s.login = q.value(2).toString();
            s.host = q.value(3).toString();
            s.program = q.value(4).toString();
            s.database = q.value(5).toString();
            s.firstSeen = fromMs(q.value(6).toLongLong());
            s.lastSeen = fromMs(q.value(7).toLongLong());
            s.longestWaitMs = q.value(8).toLongLong();
            s.waitType = q.value(9).toString();
            s.waitResource = q.value(10).toString();
            s.wasHead = q.value(11).toInt() != 0;
            s.wasBlocked = q.value(12).toInt() != 0;
            s.blockedSessionSeconds = q.value(13).toDouble();
            s.object = q.value(14).toString();
            s.cause = q.value(15).toString();
            in.sessions.append(s);
        }
    }
    q.prepare(QStringLiteral("select x.spid, x.login_time, st.body from incident_statements x"
                             " join statements st on st.id = x.statement_id where x.incident_id = ? order by x.seq"));
    q.addBindValue(id);
    if (q.exec()) {
        while (q.next()) {
            const QDateTime loginTime = serverTimeFrom(q.value(1).toString());
            const QString text = statementText(q.value(2));
            for (IncidentSession &s : in.sessions)
                if (s.spid == q.value(0).toLongLong() && s.loginTime == loginTime && !s.statements.contains(text))
                    s.statements.append(text);
        }
    }
    q.prepare(QStringLiteral("select t, spid, login_time from incident_heads where incident_id = ? order by t"));
    q.addBindValue(id);
    if (q.exec())
        while (q.next())
            in.heads.append({fromMs(q.value(0).toLongLong()), q.value(1).toLongLong(), serverTimeFrom(q.value(2).toString())});
    q.prepare(QStringLiteral("select c.spid, c.blocker, c.login_time, c.wait_ms, c.wait_type, c.wait_resource, c.login,"
                             " c.host, c.program, c.db, c.status, c.open_tran, st.body, c.object, c.cause from incident_chain c"
                             " left join statements st on st.id = c.statement_id where c.incident_id = ?"));
    q.addBindValue(id);
    if (q.exec()) {
        while (q.next()) {
            SampledSession s;
            s.spid = q.value(0).toLongLong();
            s.blocker = q.value(1).toLongLong();
            s.loginTime = serverTimeFrom(q.value(2).toString());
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
    q.prepare(QStringLiteral("select t, blocked, longest_ms from samples where incident_id = ? order by t"));
    q.addBindValue(id);
    if (q.exec())
        while (q.next())
            in.points.append({fromMs(q.value(0).toLongLong()), q.value(1).toInt(), q.value(2).toLongLong()});
    return in;
}

QVector<TimelinePoint> HistoryStore::timeline(const QDateTime &from, const QDateTime &to, const QString &server) const
{
    QVector<TimelinePoint> out;
    if (!isOpen())
        return out;
    QSqlQuery q(QSqlDatabase::database(m_connectionName, false));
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

QVector<RankingRow> HistoryStore::ranking(Grouping grouping, const QDateTime &from, const QDateTime &to,
                                          const QString &server) const
{
    QVector<RankingRow> out;
    if (!isOpen())
        return out;
    QString key;
    QString join;
    switch (grouping) {
    case ByProgram: key = QStringLiteral("x.program"); break;
    case ByLogin: key = QStringLiteral("x.login"); break;
    case ByHost: key = QStringLiteral("x.host"); break;
    case ByObject: key = QStringLiteral("i.object"); break;
    case ByStatement:
        key = QStringLiteral("st.body");
        join = QStringLiteral(" left join incident_statements y on y.incident_id = x.incident_id and y.spid = x.spid"
                              " and y.login_time = x.login_time and y.seq = 0 left join statements st on st.id = y.statement_id");
        break;
    }
    QSqlQuery q(QSqlDatabase::database(m_connectionName, false));
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("select coalesce(%1, ''), sum(x.blocked_session_seconds), count(distinct x.incident_id)"
                             " from incident_sessions x join incidents i on i.id = x.incident_id"
                             " join servers s on s.id = i.server_id%2"
                             " where x.was_head = 1 and i.first_t >= ? and i.first_t < ? %3"
                             " group by 1 order by 2 desc, 1")
                  .arg(key, join, server.isEmpty() ? QString() : QStringLiteral("and s.address = ?")));
    q.addBindValue(ms(from));
    q.addBindValue(ms(to));
    if (!server.isEmpty())
        q.addBindValue(server);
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
    if (q.exec(QStringLiteral("select address from servers order by address")))
        while (q.next())
            out << q.value(0).toString();
    return out;
}

int HistoryStore::removeBefore(const QDateTime &cutoff)
{
    if (!isOpen())
        return -1;
    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    if (!execText(db, QStringLiteral("begin immediate"), nullptr))
        return -1;
    QSqlQuery q(db);
    // Open ones too: an incident whose recorder never closed it is not kept for ever.
    const QString old = QStringLiteral("(select id from incidents where last_t < %1)").arg(ms(cutoff));
    q.exec(QStringLiteral("select count(*) from incidents where last_t < %1").arg(ms(cutoff)));
    const int removed = q.next() ? q.value(0).toInt() : 0;
    for (const QString &table : {QStringLiteral("incident_sessions"), QStringLiteral("incident_statements"),
                                 QStringLiteral("incident_heads"), QStringLiteral("incident_chain")})
        if (!q.exec(QStringLiteral("delete from %1 where incident_id in %2").arg(table, old))) {
            execText(db, QStringLiteral("rollback"), nullptr);
            return -1;
        }
    if (!q.exec(QStringLiteral("delete from incidents where last_t < %1").arg(ms(cutoff)))
        || !q.exec(QStringLiteral("delete from samples where t < %1").arg(ms(cutoff)))
        || !q.exec(QStringLiteral("delete from statements where id not in (select statement_id from incident_statements)"
                                  " and id not in (select statement_id from incident_chain where statement_id is not null)"
                                  " and id not in (select head_statement_id from incidents where head_statement_id is not null)"))) {
        execText(db, QStringLiteral("rollback"), nullptr);
        return -1;
    }
    if (!execText(db, QStringLiteral("commit"), nullptr)) {
        execText(db, QStringLiteral("rollback"), nullptr);
        return -1;
    }
    return removed;
}
