#pragma once

#include "alertrule.h"
#include "historyforwarder.h"
#include "incidenttracker.h"
#include "sampler.h"

#include <QDateTime>
#include <QObject>
#include <QThread>

#include <memory>

class AlertCommand;
class HistoryStore;

// Samples servers, follows their incidents, writes both to the history file and raises
// alerts. Used by --record and by the window. A failing history file is reported
// through warning() and never stops sampling; it is tried again a minute later.
class Recorder : public QObject
{
    Q_OBJECT
public:
    explicit Recorder(QObject *parent = nullptr);
    ~Recorder() override;

    // The sampler, to configure before start() and to follow its sampled() signal.
    [[nodiscard]] Sampler *sampler() { return &m_sampler; }

    // The history file (HistoryStore::defaultPath() unless set); empty: none.
    void setHistoryPath(const QString &path) { m_historyPath = path; }
    void setRetentionDays(int days) { m_retentionDays = days; }
    // The size the history file is kept under, oldest incidents removed first; 0: none.
    void setHistoryLimitBytes(qint64 bytes) { m_limitBytes = bytes; }
    void setAlertRule(const AlertRule &rule) { m_rule = rule; }
    // Also sends the history file's incidents and samples to a team's database (the file
    // is then its outbox), from start() on; config.historyPath is the history file's.
    void setTeamHistory(const HistoryForwarder::Config &config);
    // Items not yet sent to the team's database; -1 when none is set or not yet counted.
    [[nodiscard]] qint64 forwardBacklog() const { return m_forwarder ? m_forwarder->backlog() : -1; }
    // A program run with each alert's JSON on stdin; empty: none.
    void setAlertCommand(const QString &program);

    // Opens the history file and starts sampling.
    void start();
    // Stops sampling and closes open incidents with their end unknown.
    void stop();

    // Feeds a sample taken elsewhere (the window's snapshot) through the same path.
    void addSample(const BlockingSample &sample);
    // Alert programs still running.
    [[nodiscard]] int alertCommandsRunning() const;

    // The JSON an alert program gets: {"event": "alert" | "cleared", "incident": {...}}.
    [[nodiscard]] static QByteArray alertJson(const Alert &alert);

signals:
    void incidentEvent(const IncidentTracker::Event &event);
    void alert(const Alert &alert);
    // A failed write or another trouble that does not stop monitoring.
    void warning(const QString &text);
    // Something worth knowing that is no trouble (a corrupt file moved aside).
    void notice(const QString &text);
    void forwardBacklogChanged(qint64 items);
    // Written to the history file (or not: ok false).
    void stored(const BlockingSample &sample, bool ok, qint64 writeMicroseconds);

private:
    void handle(const BlockingSample &sample);
    bool ensureStore();
    void startRetention();

    Sampler m_sampler;
    std::unique_ptr<IncidentTracker> m_tracker;
    std::unique_ptr<AlertTracker> m_alerts;
    std::unique_ptr<HistoryStore> m_store;
    std::unique_ptr<HistoryForwarder> m_forwarder;
    AlertCommand *m_alertCommand = nullptr;
    QString m_historyPath;
    int m_retentionDays = 30;
    qint64 m_limitBytes = qint64(1024) << 20;
    AlertRule m_rule;
    bool m_storeFailing = false;
    QDateTime m_nextStoreAttempt;
    QThread *m_retention = nullptr;
    QDateTime m_nextRetention;
    QDateTime m_nextCheckpoint;
};
Q_DECLARE_METATYPE(Alert)
