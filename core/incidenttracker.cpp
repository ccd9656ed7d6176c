#include "incidenttracker.h"

#include <QSet>

#include <algorithm>

namespace {

QPair<qint64, qint64> keyOf(qint64 spid, const QDateTime &loginTime)
{
    return {spid, loginTime.isValid() ? loginTime.toMSecsSinceEpoch() : 0};
}

} // namespace

// One connected blocking tree of a sample.
struct IncidentTracker::Chain
{
    QSet<Key> members;
    QVector<const SampledSession *> sessions; // those of the sample's rows in it
    int blocked = 0;
    qint64 longestWaitMs = 0;
    qint64 waitSumMs = 0;
    qint64 headSpid = 0; // the head with the most sessions below it
    Key head;
};

namespace {

// The sample's blocking trees: sessions joined by "blocked by", each blocked session
// with its blocker (a blocker without a row of its own still joins the tree).
template<typename Chain>
QVector<Chain> chainsOf(const BlockingSample &sample)
{
    QHash<qint64, qint64> parent;
    const auto find = [&](qint64 spid) {
        qint64 root = spid;
        while (parent.value(root, root) != root)
            root = parent.value(root);
        for (qint64 at = spid; at != root;) {
            const qint64 next = parent.value(at);
            parent.insert(at, root);
            at = next;
        }
        return root;
    };
    for (const SampledSession &s : sample.sessions)
        if (s.isBlocked()) {
            for (const qint64 spid : {s.spid, s.blocker})
                if (!parent.contains(spid))
                    parent.insert(spid, spid);
            const qint64 a = find(s.spid);
            const qint64 b = find(s.blocker);
            if (a != b)
                parent.insert(qMax(a, b), qMin(a, b));
        }
    QHash<qint64, int> index; // by root
    QVector<Chain> chains;
    const auto chainOf = [&](qint64 spid) -> Chain & {
        const qint64 root = find(spid);
        auto it = index.constFind(root);
        if (it == index.constEnd()) {
            it = index.insert(root, int(chains.size()));
            chains.append(Chain());
        }
        return chains[*it];
    };
    QList<qint64> nodes = parent.keys();
    std::sort(nodes.begin(), nodes.end());
    for (const qint64 spid : std::as_const(nodes)) {
        Chain &chain = chainOf(spid);
        const SampledSession *s = sample.session(spid);
        chain.members.insert(keyOf(spid, s ? s->loginTime : QDateTime()));
        if (!s)
            continue;
        chain.sessions.append(s);
        if (s->isBlocked()) {
            ++chain.blocked;
            chain.longestWaitMs = qMax(chain.longestWaitMs, s->waitMs);
            chain.waitSumMs += s->waitMs;
        }
    }
    for (Chain &chain : chains) {
        QHash<qint64, int> below;
        for (const SampledSession *s : std::as_const(chain.sessions))
            if (s->isBlocked())
                ++below[sample.headOf(s->spid)];
        int top = 0;
        for (auto it = below.cbegin(); it != below.cend(); ++it)
            if (it.value() > top || (it.value() == top && it.key() < chain.headSpid)) {
                chain.headSpid = it.key();
                top = it.value();
            }
        const SampledSession *head = sample.session(chain.headSpid);
        chain.head = keyOf(chain.headSpid, head ? head->loginTime : QDateTime());
    }
    return chains;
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

void IncidentTracker::setIds(const QVector<Event> &events)
{
    for (const Event &event : events) {
        if (event.kind == Event::Closed || event.incident.id == 0)
            continue;
        auto it = m_servers.find(event.incident.server);
        if (it == m_servers.end())
            continue;
        for (Tracked &t : it->open)
            if (t.incident.serial == event.incident.serial)
                t.incident.id = event.incident.id;
    }
}

QVector<const Incident *> IncidentTracker::openIncidents(const QString &server) const
{
    QVector<const Incident *> out;
    const auto it = m_servers.constFind(server);
    if (it != m_servers.constEnd())
        for (const Tracked &t : it->open)
            out.append(&t.incident);
    return out;
}

QVector<IncidentTracker::Event> IncidentTracker::closeAll()
{
    QVector<Event> events;
    for (ServerState &state : m_servers) {
        for (Tracked &t : state.open) {
            t.incident.open = false;
            t.incident.endUnknown = true;
            events.append({Event::Closed, t.incident});
        }
        state.open.clear();
    }
    return events;
}

QVector<IncidentTracker::Event> IncidentTracker::add(const BlockingSample &sample)
{
    QVector<Event> events;
    ServerState &state = m_servers[sample.server];
    if (!sample.ok) {
        if (!state.open.isEmpty() && state.lastOk.isValid()
            && msecsBetween(state.lastOk, state.lastOkElapsed, sample.time, sample.elapsedMs) >= m_failedIntervals * m_intervalMs) {
            for (Tracked &t : state.open) {
                t.incident.open = false;
                t.incident.endUnknown = true;
                events.append({Event::Closed, t.incident});
            }
            state.open.clear();
        }
        return events;
    }
    const QVector<Chain> chains = chainsOf<Chain>(sample);
    const qint64 stepMs = state.lastOk.isValid()
                              ? qMin(msecsBetween(state.lastOk, state.lastOkElapsed, sample.time, sample.elapsedMs), m_intervalMs)
                              : m_intervalMs;
    state.lastOk = sample.time;
    state.lastOkElapsed = sample.elapsedMs;

    // Where each open incident goes: the chain with its head, else the one keeping most
    // of its sessions; -1 when its chain is gone.
    QVector<int> next(state.open.size(), -1);
    for (int i = 0; i < state.open.size(); ++i) {
        int best = 0;
        for (int j = 0; j < chains.size(); ++j) {
            const QSet<Key> &members = chains.at(j).members;
            if (members.contains(state.open.at(i).head)) {
                next[i] = j;
                break;
            }
            int shared = 0;
            for (const Key &k : state.open.at(i).members)
                shared += members.contains(k) ? 1 : 0;
            if (shared > best) {
                best = shared;
                next[i] = j;
            }
        }
    }
    // Each chain continues the oldest incident that goes to it; the younger ones joined.
    QVector<int> continues(chains.size(), -1);
    for (int i = 0; i < state.open.size(); ++i) {
        Tracked &t = state.open[i];
        if (next[i] >= 0 && continues[next[i]] < 0) {
            continues[next[i]] = i;
            continue;
        }
        t.incident.open = false;
        if (next[i] >= 0)
            t.incident.joinedInto = state.open.at(continues[next[i]]).incident.id;
        events.append({Event::Closed, t.incident});
    }
    QVector<Tracked> open;
    for (int i = 0; i < state.open.size(); ++i)
        if (next[i] >= 0 && continues[next[i]] == i) {
            open.append(std::move(state.open[i]));
            update(open.last(), chains.at(next[i]), sample, stepMs);
            events.append({Event::Updated, open.last().incident});
        }
    for (int j = 0; j < chains.size(); ++j) {
        if (continues[j] >= 0 || chains.at(j).blocked == 0)
            continue;
        Tracked t;
        t.incident.serial = ++m_serial;
        t.incident.server = sample.server;
        t.incident.first = sample.time;
        t.firstElapsed = sample.elapsedMs;
        open.append(std::move(t));
        update(open.last(), chains.at(j), sample, stepMs);
        events.append({Event::Opened, open.last().incident});
    }
    state.open = std::move(open);
    return events;
}

void IncidentTracker::update(Tracked &tracked, const Chain &chain, const BlockingSample &sample, qint64 stepMs)
{
    Incident &in = tracked.incident;
    tracked.members = chain.members;
    tracked.head = chain.head;
    // Times within an incident are its first sample's wall time and the time elapsed
    // since, so a jump of the wall clock never makes them go back.
    const QDateTime at = in.first.addMSecs(msecsBetween(in.first, tracked.firstElapsed, sample.time, sample.elapsedMs));
    in.last = in.last.isValid() ? qMax(in.last, at) : at;
    ++in.samples;
    in.points.append({in.last, chain.blocked, chain.longestWaitMs, chain.waitSumMs});
    in.peakWaitMs = qMax(in.peakWaitMs, chain.longestWaitMs);
    in.peakWaitSumMs = qMax(in.peakWaitSumMs, chain.waitSumMs);
    in.blockedSessionSeconds += chain.blocked * stepMs / 1000.0;
    if (chain.blocked > in.peakBlocked || in.peakChain.isEmpty()) {
        in.peakBlocked = qMax(in.peakBlocked, chain.blocked);
        in.peakTime = in.last;
        in.peakChain.clear();
        for (const SampledSession *s : chain.sessions)
            in.peakChain.append(*s);
    }
    QHash<qint64, int> below;
    for (const SampledSession *s : chain.sessions)
        if (s->isBlocked())
            ++below[sample.headOf(s->spid)];
    for (const SampledSession *sp : chain.sessions) {
        const SampledSession &s = *sp;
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
            is->firstSeen = in.last;
        }
        is->login = s.login;
        is->host = s.host;
        is->program = s.program;
        is->database = s.database;
        is->lastSeen = in.last;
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
    if (chain.blocked > 0) {
        const SampledSession *head = sample.session(chain.headSpid);
        const QDateTime loginTime = head ? head->loginTime : QDateTime();
        if (in.heads.isEmpty() || in.heads.last().spid != chain.headSpid || in.heads.last().loginTime != loginTime)
            in.heads.append({in.last, chain.headSpid, loginTime});
    }
}
