#include "alertrule.h"

QVector<Alert> AlertTracker::add(const BlockingSample &sample, const QVector<IncidentTracker::Event> &events)
{
    QVector<Alert> alerts;
    for (const IncidentTracker::Event &event : events) {
        const Incident &in = event.incident;
        if (event.kind == IncidentTracker::Event::Closed) {
            const auto it = m_incidents.constFind(in.serial);
            if (it != m_incidents.constEnd() && it->alerted)
                alerts.append({Alert::Cleared, in});
            m_incidents.remove(in.serial);
            continue;
        }
        IncidentState &state = m_incidents[in.serial];
        const qint64 longest = in.points.isEmpty() ? 0 : in.points.last().longestWaitMs;
        if (longest >= qint64(m_rule.waitSeconds * 1000))
            ++state.consecutive;
        else
            state.consecutive = 0;
        Fired &lastAlert = m_lastAlert[sample.server];
        const bool cooling = lastAlert.time.isValid()
                             && msecsBetween(lastAlert.time, lastAlert.elapsedMs, sample.time, sample.elapsedMs)
                                    < qint64(m_rule.cooldownSeconds) * 1000;
        if (!state.alerted && state.consecutive >= m_rule.samples && !cooling) {
            state.alerted = true;
            lastAlert = {sample.time, sample.elapsedMs};
            alerts.append({Alert::Fired, in});
        }
    }
    return alerts;
}
