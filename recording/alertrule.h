#pragma once

#include "incidenttracker.h"

#include <QHash>
#include <QVector>

// When to alert: the longest blocked wait of an incident's chain at least `waitSeconds`
// for at least `samples` consecutive samples of it; at most one alert per incident, then one "已解除"
// when it closes; after an alert, none for the same server for `cooldownSeconds`.
struct AlertRule
{
    double waitSeconds = 30;
    int samples = 2;
    int cooldownSeconds = 300;
};

struct Alert
{
    enum Kind { Fired, Cleared };
    Kind kind = Fired;
    Incident incident;
};

// Applies the rule to the incident events of each sample. Pure logic.
class AlertTracker
{
public:
    explicit AlertTracker(const AlertRule &rule = {}) : m_rule(rule) {}

    // The alerts that `sample` and the events it caused give, in order.
    [[nodiscard]] QVector<Alert> add(const BlockingSample &sample, const QVector<IncidentTracker::Event> &events);

private:
    struct IncidentState
    {
        int consecutive = 0;
        bool alerted = false;
    };
    AlertRule m_rule;
    QHash<quint64, IncidentState> m_incidents; // by the tracker's serial
    struct Fired
    {
        QDateTime time;
        qint64 elapsedMs = 0;
    };
    QHash<QString, Fired> m_lastAlert; // per server, the sample's wall and monotonic times
};
