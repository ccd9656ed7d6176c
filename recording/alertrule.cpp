/*
 * Decides when blocking incidents raise and clear alerts. alertRules builds a global rule and
 * per-server rules from settings, and forServer picks one by exact name first, then by wildcard.
 * AlertTracker::add walks each sample's incident events and counts consecutive samples over each
 * threshold per incident. It fires at most once per incident, subject to a per-server cooldown and
 * quiet hours, and sends a clear when an alerted incident closes.
 */
#include "alertrule.h"

#include "settings.h"

bool addressMatches(const QString &pattern, const QString &address)
{
    // Greedy with one point of return: the last "*" seen takes one more character.
    qsizetype p = 0, a = 0, star = -1, resume = 0;
    while (a < address.size()) {
        if (p < pattern.size() && pattern.at(p) == QLatin1Char('*')) {
            star = p++;
            resume = a;
        } else if (p < pattern.size()
                   && (pattern.at(p) == QLatin1Char('?') || pattern.at(p).toCaseFolded() == address.at(a).toCaseFolded())) {
            ++p;
            ++a;
        } else if (star >= 0) {
            // On a mismatch after a star, the star absorbs one more character. Pattern "a*c"
            // against "abbc" backs up twice before "c" meets "c". Letters compare case-folded, and
            // "?" takes any one character.
            p = star + 1;
            a = ++resume;
        } else {
            return false;
        }
    }
    // Trailing stars match an empty rest, so "db*" matches "db".
    while (p < pattern.size() && pattern.at(p) == QLatin1Char('*'))
        ++p;
    return p == pattern.size();
}

const AlertRule &AlertRules::forServer(const QString &server) const
{
    // An exact, case-insensitive name wins over every pattern, wherever the pattern is listed.
    for (const auto &[pattern, rule] : servers)
        if (pattern.compare(server, Qt::CaseInsensitive) == 0)
            return rule;
    for (const auto &[pattern, rule] : servers)
        if (addressMatches(pattern, server))
            return rule;
    return global;
}

AlertRules alertRules(const Settings &settings, QString *error)
{
    error->clear();
    // A quiet-hours text that does not parse becomes a default QuietHours. Only the first such
    // failure is reported, prefixed with its settings section.
    const auto quiet = [error](const QString &text, const QString &section) {
        QString why;
        if (const std::optional<QuietHours> hours = QuietHours::parse(text, &why))
            return *hours;
        if (error->isEmpty())
            *error = QStringLiteral("[%1] %2").arg(section, why);
        return QuietHours();
    };
    AlertRules rules({settings.alertWaitSeconds, settings.alertSamples, settings.alertCooldownSeconds,
                      settings.alertSummedWaitSeconds, quiet(settings.alertQuiet, QStringLiteral("alerts"))});
    for (const Settings::AlertServer &s : settings.alertServers)
        rules.servers.append({s.pattern, {s.waitSeconds, s.samples, s.cooldownSeconds, s.summedWaitSeconds,
                                          quiet(s.quiet, QStringLiteral("alerts ") + s.pattern)}});
    return rules;
}

QVector<Alert> AlertTracker::add(const BlockingSample &sample, QVector<IncidentTracker::Event> *events)
{
    QVector<Alert> alerts;
    for (IncidentTracker::Event &event : *events) {
        Incident &in = event.incident;
        if (event.kind == IncidentTracker::Event::Closed) {
            const auto it = m_incidents.constFind(in.serial);
            if (it != m_incidents.constEnd()) {
                // The closing incident takes its held flag, and a clear is sent only after a fire,
                // with the rules that fired it. Its state is dropped either way.
                in.quietHours = it->held;
                if (it->alerted)
                    alerts.append({Alert::Cleared, in, it->rules});
            }
            m_incidents.remove(in.serial);
            continue;
        }
        const AlertRule &rule = m_rules.forServer(in.server);
        IncidentState &state = m_incidents[in.serial];
        const IncidentPoint point = in.points.isEmpty() ? IncidentPoint() : in.points.last();
        // A sample below the threshold resets the count. With samples 3 and a 30 s threshold,
        // waits of 31, 35 and 40 s fire on the third. A summed threshold of 0 or less never
        // counts.
        state.longestSamples = point.longestWaitMs >= qint64(rule.waitSeconds * 1000) ? state.longestSamples + 1 : 0;
        state.summedSamples = rule.summedWaitSeconds > 0 && point.waitSumMs >= qint64(rule.summedWaitSeconds * 1000)
                                  ? state.summedSamples + 1
                                  : 0;
        const int rules = (state.longestSamples >= rule.samples ? Alert::LongestWait : 0)
                          | (state.summedSamples >= rule.samples ? Alert::SummedWait : 0);
        // The cooldown is per server, shared by all its incidents, and runs from the last alert
        // fired.
        Fired &lastAlert = m_lastAlert[sample.server];
        const bool cooling = lastAlert.time.isValid()
                             && msecsBetween(lastAlert.time, lastAlert.elapsedMs, sample.time, sample.elapsedMs)
                                    < qint64(rule.cooldownSeconds) * 1000;
        // While quiet hours hold it, an incident is only marked held and stays unalerted. It can
        // still fire on a later sample that meets the rule outside quiet hours.
        if (!state.alerted && rules && !cooling) {
            if (rule.quiet.contains(sample.time.toTimeZone(m_zone))) {
                state.held = true;
            } else {
                state.alerted = true;
                state.held = false;
                state.rules = rules;
                lastAlert = {sample.time, sample.elapsedMs};
                alerts.append({Alert::Fired, in, rules});
            }
        }
        in.quietHours = state.held;
    }
    return alerts;
}

void AlertTracker::mark(QVector<IncidentTracker::Event> *events) const
{
    // Unlike add, value() reads without inserting state for unknown serials.
    for (IncidentTracker::Event &event : *events)
        event.incident.quietHours = m_incidents.value(event.incident.serial).held;
}
