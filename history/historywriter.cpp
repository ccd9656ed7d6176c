#include "historywriter.h"
#include "historyconnection.h"
#include "outboxqueue.h"
#include "historyservers.h"
#include "historytime.h"

#include <QCryptographicHash>
#include <QSqlQuery>
#include <QVariant>

using namespace historytime;

qint64 HistoryWriter::statementId(const QString &text, QString *error)
{
    const QByteArray hash = QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256);
    const auto known = m_statementIds.constFind(hash);
    if (known != m_statementIds.constEnd())
        return *known;
    if (!m_db.run(QStringLiteral("insert into statements(hash, body) values(?, ?) on conflict(hash) do nothing"),
             {hash, qCompress(text.toUtf8())}, error))
        return 0;
    QSqlQuery *q = nullptr;
    if (!m_db.run(QStringLiteral("select id from statements where hash = ?"), {hash}, error, &q) || !q->next())
        return 0;
    const qint64 id = q->value(0).toLongLong();
    q->finish();
    m_statementIds.insert(hash, id);
    return id;
}

QVariant HistoryWriter::textId(const QString &text, QString *error)
{
    if (text.isEmpty())
        return {};
    if (const auto it = m_textIds.constFind(text); it != m_textIds.constEnd())
        return *it;
    if (!m_db.run(QStringLiteral("insert into texts(text) values(?) on conflict(text) do nothing"), {text}, error))
        return {};
    QSqlQuery *q = nullptr;
    if (!m_db.run(QStringLiteral("select id from texts where text = ?"), {text}, error, &q) || !q->next())
        return {};
    const qint64 id = q->value(0).toLongLong();
    q->finish();
    if (m_textIds.size() > cacheLimit)
        m_textIds.clear();
    m_textIds.insert(text, id);
    return id;
}

qint64 HistoryWriter::sessionId(qint64 server, qint64 spid, const QDateTime &loginTime, const QString &login,
                               const QString &host, const QString &program, const QString &database, QString *error)
{
    const qint64 loginMs = loginTime.isValid() ? loginTime.toMSecsSinceEpoch() : 0;
    const QByteArray key = QByteArray::number(server) + '|' + QByteArray::number(spid) + '|' + QByteArray::number(loginMs);
    if (const auto it = m_sessionIds.constFind(key); it != m_sessionIds.constEnd())
        return *it;
    if (!m_db.run(QStringLiteral("insert into sessions(server_id, spid, login_time, login_id, host_id, program_id, db_id)"
                            " values(?, ?, ?, ?, ?, ?, ?) on conflict(server_id, spid, login_time) do nothing"),
             {server, spid, loginMs, textId(login, error), textId(host, error), textId(program, error),
              textId(database, error)},
             error))
        return 0;
    QSqlQuery *q = nullptr;
    if (!m_db.run(QStringLiteral("select id from sessions where server_id = ? and spid = ? and login_time = ?"),
             {server, spid, loginMs}, error, &q)
        || !q->next())
        return 0;
    const qint64 id = q->value(0).toLongLong();
    q->finish();
    if (m_sessionIds.size() > cacheLimit)
        m_sessionIds.clear();
    m_sessionIds.insert(key, id);
    return id;
}

bool HistoryWriter::writeIncident(Incident *in, qint64 server, QString *error)
{
    if (in->id == 0) {
        QSqlQuery *q = nullptr;
        if (!m_db.run(QStringLiteral("insert into incidents(server_id, first_t, last_t, open, end_unknown, samples, peak_blocked)"
                                " values(?, ?, ?, 1, 0, 0, 0)"),
                 {server, ms(in->first), ms(in->last)}, error, &q))
            return false;
        in->id = q->lastInsertId().toLongLong();
        q->finish();
    }
    const qint64 first = ms(in->first);
    Written &done = m_written[in->id];
    const auto fact = [&](const IncidentSession &is) {
        return sessionId(server, is.spid, is.loginTime, is.login, is.host, is.program, is.database, error);
    };

    // A session's part when it joins or what it is changes, its times and waits every
    // refreshSamples samples and at the close; its statements once.
    const bool refresh = !in->open || in->samples % refreshSamples == 0;
    for (const IncidentSession &is : std::as_const(in->sessions)) {
        const QByteArray key = QByteArray::number(is.spid) + '|' + QByteArray::number(ms(is.loginTime));
        const QByteArray row = QStringList{is.waitType, is.waitResource, is.object, is.cause,
                                           QString::number(int(is.wasHead) + 2 * int(is.wasBlocked)),
                                           QString::number(is.statements.size())}
                                   .join(QChar(0))
                                   .toUtf8();
        const auto known = done.sessions.constFind(key);
        if (known != done.sessions.constEnd() && *known == row && !(refresh && (is.lastSeen == in->last || !in->open)))
            continue;
        const qint64 sid = fact(is);
        if (!sid
            || !m_db.run(QStringLiteral("insert into incident_sessions(incident_id, session_id, first_ms, last_ms, longest_wait_ms,"
                                   " wait_type_id, wait_resource_id, object_id, cause_id, role, blocked_ms)"
                                   " values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) on conflict(incident_id, session_id) do update set"
                                   " last_ms = excluded.last_ms, longest_wait_ms = excluded.longest_wait_ms,"
                                   " wait_type_id = excluded.wait_type_id, wait_resource_id = excluded.wait_resource_id,"
                                   " object_id = excluded.object_id, cause_id = excluded.cause_id, role = excluded.role,"
                                   " blocked_ms = excluded.blocked_ms"),
                    {in->id, sid, ms(is.firstSeen) - first, ms(is.lastSeen) - first, is.longestWaitMs,
                     textId(is.waitType, error), textId(is.waitResource, error), textId(is.object, error),
                     textId(is.cause, error), int(is.wasHead) + 2 * int(is.wasBlocked),
                     qRound64(is.blockedSessionSeconds * 1000)},
                    error))
            return false;
        const int stored = known == done.sessions.constEnd() ? 0 : int(known->split('\0').last().toInt());
        for (int i = stored; i < is.statements.size(); ++i) {
            const qint64 statement = statementId(is.statements.at(i), error);
            if (!statement
                || !m_db.run(QStringLiteral("insert into incident_statements(incident_id, session_id, seq, statement_id)"
                                       " values(?, ?, ?, ?) on conflict do nothing"),
                        {in->id, sid, i, statement}, error))
                return false;
        }
        done.sessions.insert(key, row);
    }

    for (; done.heads < in->heads.size(); ++done.heads) {
        const IncidentHead &h = in->heads.at(done.heads);
        const IncidentSession *is = in->session(h.spid, h.loginTime);
        const qint64 sid = is ? fact(*is) : sessionId(server, h.spid, h.loginTime, {}, {}, {}, {}, error);
        if (!sid
            || !m_db.run(QStringLiteral("insert into incident_heads(incident_id, at_ms, session_id) values(?, ?, ?)"
                                   " on conflict do nothing"),
                    {in->id, ms(h.time) - first, sid}, error))
            return false;
    }

    // Timeline points: one where the chain's counts change. A sample with the same
    // counts, or with the same waits grown by the time that passed (they go on), adds
    // nothing; the stored point says which (grows), once the second sample shows it.
    if (!in->points.isEmpty()) {
        const IncidentPoint &p = in->points.last();
        int mode = 0;
        if (done.point && done.point->blocked == p.blocked && done.point->time < p.time) {
            const IncidentPoint &q = *done.point;
            const qint64 dt = q.time.msecsTo(p.time);
            if (done.pointMode != 2 && p.longestWaitMs == q.longestWaitMs && p.waitSumMs == q.waitSumMs)
                mode = 1;
            else if (done.pointMode != 1 && qAbs(p.longestWaitMs - q.longestWaitMs - dt) <= waitToleranceMs
                     && qAbs(p.waitSumMs - q.waitSumMs - qint64(p.blocked) * dt) <= waitToleranceMs * qMax(1, p.blocked))
                mode = 2;
        }
        if (mode == 0) {
            if (!m_db.run(QStringLiteral("insert into incident_points(incident_id, at_ms, blocked, longest_ms, sum_ms, grows)"
                                    " values(?, ?, ?, ?, ?, 0) on conflict do nothing"),
                     {in->id, ms(p.time) - first, p.blocked, p.longestWaitMs, p.waitSumMs}, error))
                return false;
            done.point = p;
            done.pointMode = 0;
        } else if (done.pointMode == 0) {
            if (mode == 2
                && !m_db.run(QStringLiteral("update incident_points set grows = 1 where incident_id = ? and at_ms = ?"),
                        {in->id, ms(done.point->time) - first}, error))
                return false;
            done.pointMode = mode;
        }
    }

    // The chain at the peak, when the tracker took a new one.
    if (!in->peakChain.isEmpty() && done.peak != in->peakTime) {
        if (!m_db.run(QStringLiteral("delete from incident_chain where incident_id = ?"), {in->id}, error))
            return false;
        for (const SampledSession &ss : std::as_const(in->peakChain)) {
            const qint64 sid = sessionId(server, ss.spid, ss.loginTime, ss.login, ss.host, ss.program, ss.database, error);
            const qint64 statement = ss.statement.isEmpty() ? 0 : statementId(ss.statement, error);
            if (!sid
                || !m_db.run(QStringLiteral("insert into incident_chain(incident_id, session_id, blocker, wait_ms, wait_type_id,"
                                       " wait_resource_id, status_id, open_tran, statement_id, object_id, cause_id)"
                                       " values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) on conflict do nothing"),
                        {in->id, sid, ss.blocker ? QVariant(ss.blocker) : QVariant(), ss.waitMs, textId(ss.waitType, error),
                         textId(ss.waitResource, error), textId(ss.status, error), ss.openTran,
                         statement ? QVariant(statement) : QVariant(), textId(ss.object, error), textId(ss.cause, error)},
                        error))
                return false;
        }
        done.peak = in->peakTime;
    }

    const IncidentSession *head = in->mainHead();
    const qint64 headSession = head ? fact(*head) : 0;
    const qint64 headStatement = head && !head->statements.isEmpty() ? statementId(head->statements.first(), error) : 0;
    if (!m_db.run(QStringLiteral("update incidents set last_t = ?, open = ?, end_unknown = ?, joined_into = ?, samples = ?,"
                            " peak_blocked = ?, peak_t = ?, peak_wait_ms = ?, peak_wait_sum_ms = ?,"
                            " blocked_session_seconds = ?, head_session_id = ?, head_statement_id = ?, object_id = ?,"
                            " quiet_hours = ? where id = ?"),
             {ms(in->last), in->open ? 1 : 0, in->endUnknown ? 1 : 0, in->joinedInto ? QVariant(in->joinedInto) : QVariant(),
              in->samples, in->peakBlocked, in->peakTime.isValid() ? QVariant(ms(in->peakTime)) : QVariant(),
              in->peakWaitMs, in->peakWaitSumMs, in->blockedSessionSeconds,
              headSession ? QVariant(headSession) : QVariant(), headStatement ? QVariant(headStatement) : QVariant(),
              textId(in->object(), error), in->quietHours ? 1 : 0, in->id},
             error))
        return false;
    if (!in->open)
        m_written.remove(in->id);
    return true;
}

bool HistoryWriter::write(const BlockingSample &sample, QVector<IncidentTracker::Event> *events, QString *error)
{
    if (!m_db.isOpen()) {
        *error = QStringLiteral("历史文件未打开");
        return false;
    }
    QSqlDatabase db = m_db.database();
    // Immediate: a transaction that read first could not become a writer once another
    // connection committed, and would fail at once rather than wait.
    if (!m_bulk && !execText(db, QStringLiteral("begin immediate"), error))
        return false;
    dropCachesIfChanged();
    const auto fail = [&] {
        if (!m_bulk)
            execText(db, QStringLiteral("rollback"), nullptr);
        // What the rolled-back transaction wrote is not there: forget it.
        m_servers.forget();
        m_statementIds.clear();
        m_textIds.clear();
        m_sessionIds.clear();
        m_written.clear();
        for (IncidentTracker::Event &event : *events)
            if (event.kind == IncidentTracker::Event::Opened)
                event.incident.id = 0;
        return false;
    };
    const qint64 server = m_servers.id(sample.server, error);
    if (!server)
        return fail();
    for (IncidentTracker::Event &event : *events)
        if (!writeIncident(&event.incident, server, error) || !m_outbox.queue(OutboxQueue::Incident, event.incident.id, true, error))
            return fail();
    // Quiet samples are kept only where the quiet begins: the timeline reads the gaps
    // between stored samples as nothing blocked.
    const bool quiet = sample.ok && sample.blockedCount == 0;
    if (sample.time.isValid() && (!quiet || !m_lastStoredQuiet.value(sample.server, false))) {
        QSqlQuery *q = nullptr;
        if (!m_db.run(QStringLiteral("insert into samples(server_id, t, ok, error_id, duration_ms, statements, blocked, heads,"
                                " longest_ms, sum_ms, depth, sleeping_open_tran)"
                                " values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                 {server, ms(sample.time), sample.ok ? 1 : 0, sample.ok ? QVariant() : textId(sample.error, error),
                  sample.durationMs, sample.statements, sample.blockedCount, sample.headCount, sample.longestWaitMs,
                  sample.waitSumMs, sample.maxChainDepth, sample.sleepingWithOpenTran},
                 error, &q))
            return fail();
        const QVariant sampleId = q->lastInsertId();
        q->finish();
        if (!m_outbox.queue(OutboxQueue::Sample, sampleId, true, error))
            return fail();
    }
    if (!m_bulk && !execText(db, QStringLiteral("commit"), error))
        return fail();
    m_lastStoredQuiet.insert(sample.server, quiet);
    return true;
}

bool HistoryWriter::beginBulk()
{
    m_bulk = m_db.isOpen() && execText(m_db.database(), QStringLiteral("begin immediate"), nullptr);
    return m_bulk;
}

bool HistoryWriter::endBulk()
{
    if (!m_bulk)
        return false;
    m_bulk = false;
    return execText(m_db.database(), QStringLiteral("commit"), nullptr);
}

void HistoryWriter::dropCachesIfChanged()
{
    const qint64 version = m_db.dataVersion();
    m_servers.forgetIfChanged(version);
    if (version == m_dataVersion)
        return;
    // Another connection committed (retention, another recorder): ids it may have
    // removed must not be used again from memory.
    m_dataVersion = version;
    m_statementIds.clear();
    m_textIds.clear();
    m_sessionIds.clear();
}

void HistoryWriter::forget()
{
    m_statementIds.clear();
    m_textIds.clear();
    m_sessionIds.clear();
    m_written.clear();
    m_dataVersion = -1;
}
