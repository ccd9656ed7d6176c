/*
 * The reading half of TeamStore. Every method calls beginRead() and then run() with a teamsql
 * template and its bound values. It then walks the resulting QSqlQuery, maps columns by position
 * into result structs, and calls finish(). When beginRead() or the first run() fails, the method
 * returns an empty result or nullopt. Optional server filters are spliced into the template with
 * arg() and bound after the two epoch-millisecond time bounds, so the values keep the order of the
 * placeholders.
 */
#include "teamstore.h"
#include "teamsql.h"

#include "historyrows.h"

// The reading half of TeamStore: every recorder's incidents, one incident, the timeline,
// the ranking and the servers.


QVector<IncidentSummary> TeamStore::incidents(const QDateTime &from, const QDateTime &to, const QString &server) const
{
    QVector<IncidentSummary> out;
    QVector<QVariant> values{from.toMSecsSinceEpoch(), to.toMSecsSinceEpoch()};
    // The server is bound only when its "and i.server = ?" clause is spliced in, so the count of
    // values matches the count of placeholders.
    if (!server.isEmpty())
        values << server;
    QSqlQuery *q = nullptr;
    QString error;
    if (!beginRead()
        || !run(QString::fromLatin1(teamsql::summaries).arg(server.isEmpty() ? QString() : QStringLiteral("and i.server = ?")),
                values, &error, &q))
        return out;
    while (q->next()) {
        IncidentSummary s;
        // readSummary fills the shared fields. Columns 13 to 17 are extras of this query, read by
        // position, so reordering the select in teamsql::summaries would shift them.
        historyrows::readSummary(*q, &s);
        s.headStatement = q->value(13).toString();
        s.object = q->value(14).toString();
        s.joinedInto = q->value(15).toLongLong();
        s.recorder = q->value(16).toString();
        s.quietHours = q->value(17).toBool();
        out.append(s);
    }
    q->finish();
    return out;
}

std::optional<Incident> TeamStore::incident(qint64 id) const
{
    QSqlQuery *q = nullptr;
    QString error;
    // No row for the id also gives nullopt.
    if (!beginRead() || !run(QString::fromLatin1(teamsql::incident), {id}, &error, &q) || !q->next())
        return std::nullopt;
    Incident in;
    in.id = id;
    historyrows::readIncident(*q, 0, &in);
    q->finish();

    // Maps a session's identity to its index in in.sessions, so that the statements query can
    // attach each text to its session.
    QHash<QPair<qint64, qint64>, int> index; // spid, login ms
    if (run(QString::fromLatin1(teamsql::sessions), {id}, &error, &q)) {
        while (q->next()) {
            IncidentSession s;
            s.spid = q->value(0).toLongLong();
            s.loginTime = historyrows::loginTimeFrom(q->value(1));
            s.login = q->value(2).toString();
            s.host = q->value(3).toString();
            s.program = q->value(4).toString();
            s.database = q->value(5).toString();
            s.firstSeen = historyrows::timeFrom(q->value(6));
            s.lastSeen = historyrows::timeFrom(q->value(7));
            s.longestWaitMs = q->value(8).toLongLong();
            s.waitType = q->value(9).toString();
            s.waitResource = q->value(10).toString();
            s.object = q->value(11).toString();
            s.cause = q->value(12).toString();
            s.wasHead = q->value(13).toBool();
            s.wasBlocked = q->value(14).toBool();
            s.blockedSessionSeconds = q->value(15).toDouble();
            // The key uses the raw column-1 value rather than the converted loginTime, so it
            // matches column 1 of the statements query.
            index.insert({s.spid, q->value(1).toLongLong()}, int(in.sessions.size()));
            in.sessions.append(s);
        }
        q->finish();
    }
    if (run(QString::fromLatin1(teamsql::sessionStatements), {id}, &error, &q)) {
        while (q->next()) {
            // Statements whose session is not in the index are dropped.
            const auto at = index.constFind({q->value(0).toLongLong(), q->value(1).toLongLong()});
            if (at != index.constEnd())
                in.sessions[*at].statements.append(q->value(2).toString());
        }
        q->finish();
    }
    if (run(QString::fromLatin1(teamsql::heads), {id}, &error, &q)) {
        while (q->next())
            in.heads.append({historyrows::timeFrom(q->value(0)), q->value(1).toLongLong(), historyrows::loginTimeFrom(q->value(2))});
        q->finish();
    }
    if (run(QString::fromLatin1(teamsql::chain), {id}, &error, &q)) {
        while (q->next()) {
            SampledSession s;
            s.spid = q->value(0).toLongLong();
            s.loginTime = historyrows::loginTimeFrom(q->value(1));
            s.blocker = q->value(2).toLongLong();
            s.waitMs = q->value(3).toLongLong();
            s.waitType = q->value(4).toString();
            s.waitResource = q->value(5).toString();
            s.login = q->value(6).toString();
            s.host = q->value(7).toString();
            s.program = q->value(8).toString();
            s.database = q->value(9).toString();
            s.status = q->value(10).toString();
            s.openTran = q->value(11).toLongLong();
            s.statement = q->value(12).toString();
            s.object = q->value(13).toString();
            s.cause = q->value(14).toString();
            s.threads = q->value(15).toInt();
            in.peakChain.append(s);
        }
        q->finish();
    }
    if (run(QString::fromLatin1(teamsql::points), {id}, &error, &q)) {
        while (q->next())
            in.points.append({historyrows::timeFrom(q->value(0)), q->value(1).toInt(), q->value(2).toLongLong(), q->value(3).toLongLong()});
        q->finish();
    }
    // The sub-queries above skip their part on failure. A non-empty m_readError at the end drops
    // the whole incident instead of returning one partly filled.
    if (!m_readError.isEmpty())
        return std::nullopt;
    return in;
}

QVector<TimelinePoint> TeamStore::timeline(const QDateTime &from, const QDateTime &to, const QString &server) const
{
    QVector<TimelinePoint> out;
    QSqlQuery *q = nullptr;
    QString error;
    // Here the server is always bound and comes first, ahead of the time range, matching this
    // template's placeholder order.
    if (!beginRead()
        || !run(QString::fromLatin1(teamsql::timeline), {server, from.toMSecsSinceEpoch(), to.toMSecsSinceEpoch()}, &error, &q))
        return out;
    while (q->next())
        out.append({historyrows::timeFrom(q->value(0)), q->value(1).toBool(), q->value(2).toInt(), q->value(3).toLongLong()});
    q->finish();
    return out;
}

QVector<RankingRow> TeamStore::ranking(Grouping grouping, const QDateTime &from, const QDateTime &to,
                                       const QString &server) const
{
    QVector<RankingRow> out;
    QString key;
    QString join;
    // Each grouping chooses the expression spliced in as %1. Only ByStatement needs the join,
    // which takes each session's first statement (seq = 0) and its text by hash. Every other
    // grouping leaves the join empty.
    switch (grouping) {
    case ByProgram: key = QStringLiteral("x.program"); break;
    case ByLogin: key = QStringLiteral("x.login"); break;
    case ByHost: key = QStringLiteral("x.host"); break;
    case ByObject: key = QStringLiteral("i.object"); break;
    case ByStatement:
        key = QStringLiteral("st.text");
        join = QStringLiteral(" left join morvane.team_session_statements y on y.incident = x.incident and y.spid = x.spid"
                              " and y.login_ms = x.login_ms and y.seq = 0 left join morvane.team_statements st"
                              " on st.hash = y.hash");
        break;
    }
    QVector<QVariant> values{from.toMSecsSinceEpoch(), to.toMSecsSinceEpoch()};
    if (!server.isEmpty())
        values << server;
    QSqlQuery *q = nullptr;
    QString error;
    if (!beginRead()
        || !run(QString::fromLatin1(teamsql::ranking)
                    .arg(key, join, server.isEmpty() ? QString() : QStringLiteral("and i.server = ?")),
                values, &error, &q))
        return out;
    while (q->next())
        out.append({q->value(0).toString(), q->value(1).toDouble(), q->value(2).toInt()});
    q->finish();
    return out;
}

QStringList TeamStore::servers() const
{
    QStringList out;
    QSqlQuery *q = nullptr;
    QString error;
    // Takes no bound values.
    if (!beginRead() || !run(QString::fromLatin1(teamsql::servers), {}, &error, &q))
        return out;
    while (q->next())
        out << q->value(0).toString();
    q->finish();
    return out;
}

QVector<StoredServerEvent> TeamStore::serverEvents(const QDateTime &from, const QDateTime &to, const QString &server,
                                                   bool withXml) const
{
    QVector<StoredServerEvent> out;
    QVector<QVariant> values{from.toMSecsSinceEpoch(), to.toMSecsSinceEpoch()};
    if (!server.isEmpty())
        values << server;
    QSqlQuery *q = nullptr;
    QString error;
    if (!beginRead()
        || !run(QString::fromLatin1(teamsql::serverEvents)
                    .arg(withXml ? QStringLiteral("xml") : QStringLiteral("null"),
                         server.isEmpty() ? QString() : QStringLiteral("and server = ?")),
                values, &error, &q))
        return out;
    while (q->next()) {
        StoredServerEvent e;
        historyrows::readServerEvent(*q, &e);
        // Column 11 lies past the fields readServerEvent reads.
        e.xml = q->value(11).toString();
        out.append(e);
    }
    q->finish();
    return out;
}
