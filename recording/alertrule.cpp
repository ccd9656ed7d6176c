#include "alertrule.h"

QVector<Alert> AlertTracker::add(const BlockingSample &sample, const QVector<IncidentTracker::Event> &events)
{
    QVector<Alert> alerts;
    ServerState &state = m_servers[sample.server];
    for (const IncidentTracker::Event &event : events) {
        const Incident &in = event.incident;
        if (event.kind == IncidentTracker::Event::Closed) {
            if (state.alerted && state.incidentFirst == in.first)
                alerts.append({Alert::Cleared, in});
            if (state.incidentFirst == in.first) {
                state.incidentFirst = QDateTime();
                state.consecutive = 0;
                state.alerted = false;
            }
            continue;
        }
        if (state.incidentFirst != in.first) {
            state.incidentFirst = in.first;
            state.consecutive = 0;
            state.alerted = false;
        }
        if (sample.longestWaitMs >= qint64(m_rule.waitSeconds * 1000))
            ++state.consecutive;
        else
            state.consecutive = 0;
        const bool cooling = state.lastAlert.isValid()
                             && state.lastAlert.secsTo(sample.time) < m_rule.cooldownSeconds;
        if (!state.alerted && state.consecutive >= m_rule.samples && !cooling) {
            state.alerted = true;
            state.lastAlert = sample.time;
            alerts.append({Alert::Fired, in});
        }
    }
    return alerts;
}
