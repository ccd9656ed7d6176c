#include "incidenttracker.h"

#include <QSet>

namespace {

using Key = QPair<qint64, qint64>;

Key keyOf(qint64 spid, const QDateTime &loginTime)
{
    return {spid, loginTime.isValid() ? loginTime.toMSecsSinceEpoch() : 0};
}

// The sessions of a sample that take part in blocking: blocked by another, or blocking
// one that is.
QSet<Key> blockingKeys(const BlockingSample &sample)
{
    QSet<qint64> blockers;
    for (const SampledSession &s : sample.sessions)
        if (s.isBlocked())
            blockers.insert(s.blocker);
    QSet<Key> keys;
    for (const SampledSession &s : sample.sessions)
        if (s.isBlocked() || blockers.contains(s.spid))
            keys.insert(keyOf(s.spid, s.loginTime));
    return keys;
}

} // namespace

const IncidentSession *Incident::mainHead() const
{
    const IncidentSession *best = nullptr;
    for (const IncidentSession &s : sessions)
        if (s.wasHead && (!best || s.blockedSessionSeconds > best->blockedSessionSeconds))
            best = &s;
    return best;
}

QString Incident::object() const
{
    const IncidentSession *best = nullptr;
    for (const IncidentSession &s : sessions)
        if (s.wasBlocked && !s.object.isEmpty() && (!best || s.longestWaitMs > best->longestWaitMs))
            best = &s;
    return best ? best->object : QString();
}

const IncidentSession *Incident::session(qint64 spid, const QDateTime &loginTime) const
{
    for (const IncidentSession &s : sessions)
        if (s.spid == spid && s.loginTime == loginTime)
            return &s;
    return nullptr;
}

void IncidentTracker::setId(const QString &server, qint64 id)
{
    auto it = m_servers.find(server);
    if (it != m_servers.end() && it->hasIncident)
        it->incident.id = id;
}

const Incident *IncidentTracker::openIncident(const QString &server) const
{
    const auto it = m_servers.constFind(server);
    return it != m_servers.constEnd() && it->hasIncident ? &it->incident : nullptr;
}

QVector<IncidentTracker::Event> IncidentTracker::closeAll()
{
    QVector<Event> events;
    for (ServerState &state : m_servers) {
        if (!state.hasIncident)
            continue;
        state.incident.open = false;
        state.incident.endUnknown = true;
        events.append({Event::Closed, state.incident});
        state.hasIncident = false;
    }
    return events;
}

QVector<IncidentTracker::Event> IncidentTracker::add(const BlockingSample &sample)
{
    QVector<Event> events;
    ServerState &state = m_servers[sample.server];
    if (!sample.ok) {
        if (state.hasIncident && state.lastOk.isValid()
            && state.lastOk.msecsTo(sample.time) >= m_failedIntervals * m_intervalMs) {
            state.incident.open = false;
            state.incident.endUnknown = true;
            events.append({Event::Closed, state.incident});
            state.hasIncident = false;
            state.previousKeys.clear();
        }
        return events;
    }
    const QSet<Key> keys = blockingKeys(sample);
    const qint64 stepMs = state.lastOk.isValid() ? qBound<qint64>(0, state.lastOk.msecsTo(sample.time), m_intervalMs)
                                                 : m_intervalMs;
    if (state.hasIncident && (sample.blockedCount == 0 || !keys.intersects(state.previousKeys))) {
        state.incident.open = false;
        events.append({Event::Closed, state.incident});
        state.hasIncident = false;
    }
    if (sample.blockedCount > 0) {
        const bool opened = !state.hasIncident;
        if (opened) {
            state.incident = Incident();
            state.incident.server = sample.server;
            state.incident.first = sample.time;
            state.hasIncident = true;
        }
        update(state, sample, stepMs);
        events.append({opened ? Event::Opened : Event::Updated, state.incident});
    }
    state.previousKeys = keys;
    state.lastOk = sample.time;
    return events;
}

void IncidentTracker::update(ServerState &state, const BlockingSample &sample, qint64 stepMs)
{
    Incident &in = state.incident;
    in.last = sample.time;
    ++in.samples;
    in.points.append({sample.time, sample.blockedCount, sample.longestWaitMs});
    in.peakWaitMs = qMax(in.peakWaitMs, sample.longestWaitMs);
    in.peakWaitSumMs = qMax(in.peakWaitSumMs, sample.waitSumMs);
    in.blockedSessionSeconds += sample.blockedCount * stepMs / 1000.0;
    QSet<qint64> blockers;
    for (const SampledSession &s : sample.sessions)
        if (s.isBlocked())
            blockers.insert(s.blocker);
    if (sample.blockedCount > in.peakBlocked || in.peakChain.isEmpty()) {
        in.peakBlocked = qMax(in.peakBlocked, sample.blockedCount);
        in.peakChain.clear();
        for (const SampledSession &s : sample.sessions)
            if (s.isBlocked() || blockers.contains(s.spid))
                in.peakChain.append(s);
    }
    // Session-seconds held up below each head in this sample.
    QHash<qint64, int> below;
    for (const SampledSession &s : sample.sessions)
        if (s.isBlocked())
            ++below[sample.headOf(s.spid)];
    qint64 topHead = 0;
    int topCount = 0;
    for (auto it = below.cbegin(); it != below.cend(); ++it)
        if (it.value() > topCount || (it.value() == topCount && it.key() < topHead)) {
            topHead = it.key();
            topCount = it.value();
        }
    for (const SampledSession &s : sample.sessions) {
        if (!s.isBlocked() && !blockers.contains(s.spid))
            continue;
        IncidentSession *is = nullptr;
        for (IncidentSession &existing : in.sessions)
            if (existing.spid == s.spid && existing.loginTime == s.loginTime) {
                is = &existing;
                break;
            }
        if (!is) {
            in.sessions.append(IncidentSession());
            is = &in.sessions.last();
            is->spid = s.spid;
            is->loginTime = s.loginTime;
            is->firstSeen = sample.time;
        }
        is->login = s.login;
        is->host = s.host;
        is->program = s.program;
        is->database = s.database;
        is->lastSeen = sample.time;
        if (s.isBlocked()) {
            is->wasBlocked = true;
            if (!s.object.isEmpty() && (is->object.isEmpty() || s.waitMs >= is->longestWaitMs))
                is->object = s.object;
            if (s.waitMs >= is->longestWaitMs) {
                is->longestWaitMs = s.waitMs;
                is->waitType = s.waitType;
                is->waitResource = s.waitResource;
            }
        } else {
            is->wasHead = true;
            if (!s.cause.isEmpty())
                is->cause = s.cause;
            is->blockedSessionSeconds += below.value(s.spid) * stepMs / 1000.0;
        }
        if (!s.statement.isEmpty() && !is->statements.contains(s.statement))
            is->statements.append(s.statement);
    }
    if (topCount > 0) {
        const SampledSession *head = sample.session(topHead);
        const QDateTime loginTime = head ? head->loginTime : QDateTime();
        if (in.heads.isEmpty() || in.heads.last().spid != topHead || in.heads.last().loginTime != loginTime)
            in.heads.append({sample.time, topHead, loginTime});
    }
}
