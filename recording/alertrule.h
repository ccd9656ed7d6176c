#pragma once

#include "incidenttracker.h"
#include "quiethours.h"

#include <QHash>
#include <QTimeZone>
#include <QVector>

struct Settings;

// When to alert: the longest blocked wait of an incident's chain at least `waitSeconds`,
// or the sum of its blocked waits at least `summedWaitSeconds`, for at least `samples`
// consecutive samples of it (each rule counting its own); at most one alert per
// incident, then one "已解除" when it closes; after an alert, none for the same server
// for `cooldownSeconds`. Within `quiet` no alert is raised; an incident still open when
// the quiet hours end alerts then if its rule still holds.
struct AlertRule
{
    double waitSeconds = 30;
    int samples = 2;
    int cooldownSeconds = 300;
    double summedWaitSeconds = 300; // 0: off
    QuietHours quiet;
};

// The rule of each server: the first rule whose pattern is the server's address itself,
// else the first whose pattern matches it, else the global one.
struct AlertRules
{
    // Implicit: one rule is the rule of every server.
    AlertRules(const AlertRule &global = {}) : global(global) {}
    AlertRule global;
    QVector<QPair<QString, AlertRule>> servers; // pattern and rule, in the settings file's order
    [[nodiscard]] const AlertRule &forServer(const QString &server) const;
};

// Whether `address` matches `pattern`: "*" any run of characters, "?" any one, anything
// else itself, case-insensitively.
[[nodiscard]] bool addressMatches(const QString &pattern, const QString &address);

// The alert rules of the settings' [alerts] and [alerts PATTERN] sections. Quiet hours
// that do not parse are left out and `error` names the first such (empty when none).
[[nodiscard]] AlertRules alertRules(const Settings &settings, QString *error);

struct Alert
{
    enum Kind { Fired, Cleared };
    enum Rule { LongestWait = 1, SummedWait = 2 };
    Kind kind = Fired;
    Incident incident;
    int rules = LongestWait; // those that held for the samples asked when it fired
};

// Applies the rules to the incident events of each sample. Pure logic.
class AlertTracker
{
public:
    explicit AlertTracker(const AlertRules &rules = {}) : m_rules(rules) {}

    // The zone quiet hours are read in; the system's unless set.
    void setTimeZone(const QTimeZone &zone) { m_zone = zone; }

    // The alerts that `sample` and the events it caused give, in order. The incidents in
    // `events` get quietHours set while quiet hours hold back their alert.
    [[nodiscard]] QVector<Alert> add(const BlockingSample &sample, QVector<IncidentTracker::Event> *events);
    [[nodiscard]] QVector<Alert> add(const BlockingSample &sample, QVector<IncidentTracker::Event> events)
    {
        return add(sample, &events);
    }
    // Sets quietHours in `events` that did not come through add() (closed at the stop).
    void mark(QVector<IncidentTracker::Event> *events) const;

private:
    struct IncidentState
    {
        int longestSamples = 0; // consecutive samples that reached the rule's longest wait
        int summedSamples = 0;
        bool alerted = false;
        int rules = 0;          // of its alert
        bool held = false;      // its rule held within quiet hours and it has not alerted
    };
    AlertRules m_rules;
    QTimeZone m_zone = QTimeZone::systemTimeZone();
    QHash<quint64, IncidentState> m_incidents; // by the tracker's serial
    struct Fired
    {
        QDateTime time;
        qint64 elapsedMs = 0;
    };
    QHash<QString, Fired> m_lastAlert; // per server, the sample's wall and monotonic times
};
