#pragma once

#include "alertrule.h"
#include "extrareads.h"
#include "historyforwarder.h"
#include "incidenttracker.h"
#include "sampler.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QObject>
#include <QSet>
#include <QThread>

#include <map>
#include <memory>

class AlertCommand;
class HistoryStore;

// A deadlock the server recorded after the recorder started, newly kept, its signature
// out of its cooldown.
struct DeadlockAlert
{
    StoredServerEvent deadlock;
    QStringList statements;
    int suppressed = 0; // of the same signature since the last alert, within the cooldown
};
Q_DECLARE_METATYPE(DeadlockAlert)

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
    // The alert rule of each server (AlertRules::forServer).
    void setAlertRules(const AlertRules &rules) { m_rules = rules; }
    // Also sends the history file's incidents and samples to a team's database (the file
    // is then its outbox), from start() on; config.historyPath is the history file's.
    void setTeamHistory(const HistoryForwarder::Config &config);
    // Items not yet sent to the team's database; -1 when none is set or not yet counted.
    [[nodiscard]] qint64 forwardBacklog() const { return m_forwarder ? m_forwarder->backlog() : -1; }
    // A program run with each alert's JSON on stdin; empty: none.
    void setAlertCommand(const QString &program);
    // Seconds between reads of the servers' system_health deadlocks and lock waits (the
    // first at start); 0: none. These reads and those of the oldest open transaction share
    // one connection and one thread per server, apart from the sampler's.
    void setDeadlockSeconds(int seconds) { m_deadlockSeconds = seconds; }
    // Seconds between reads of each sampled server's oldest open transaction (the first at
    // start); 0: none.
    void setOldestTransactionSeconds(int seconds) { m_oldestTransactionSeconds = seconds; }

    // Opens the history file and starts sampling.
    void start();
    // Stops sampling and closes open incidents with their end unknown.
    void stop();

    // Feeds a sample taken elsewhere (the window's snapshot) through the same path.
    void addSample(const BlockingSample &sample);
    // From now on also reads the system_health deadlocks and lock waits of `server`, once
    // at once and then every setDeadlockSeconds() (the window: each server it queries);
    // a server already read is left as it is.
    void watchServerEvents(const QString &server, const Settings &settings);
    // Alert programs still running.
    [[nodiscard]] int alertCommandsRunning() const;

    // The JSON an alert program gets: {"event": "alert" | "cleared", "rule": "longest" |
    // "summed" | "both" (that fired the alert), "incident": {...}}.
    [[nodiscard]] static QByteArray alertJson(const Alert &alert);
    // {"event": "deadlock", "deadlock": {...}}.
    [[nodiscard]] static QByteArray deadlockAlertJson(const DeadlockAlert &alert);

    // The age retention's cutoff: `days` before the wall clock's now, that now never later
    // than the wall clock at the recorder's start plus the time elapsed since on the
    // monotonic clock, so a jump of the wall clock forward removes nothing.
    [[nodiscard]] static QDateTime retentionCutoff(const QDateTime &wallNow, const QDateTime &startWall,
                                                   qint64 elapsedMs, int days);
signals:
    void incidentEvent(const IncidentTracker::Event &event);
    void alert(const Alert &alert);
    void deadlockAlert(const DeadlockAlert &alert);
    // Deadlocks and long lock waits newly kept from a server's system_health session;
    // `fresh` those that occurred since the recorder started.
    void serverEventsKept(const QString &server, const QVector<StoredServerEvent> &events, int freshDeadlocks);
    // A read of a server's oldest open transaction, done or failed (a failure is also said
    // once through warning(), until a read succeeds again). While the last read found the
    // transaction of a chain's head, that head's cause says so.
    void oldestTransactionRead(const OldestTransactionRead &read);
    // A failed write or another trouble that does not stop monitoring.
    void warning(const QString &text);
    // Something worth knowing that is no trouble (a corrupt file moved aside).
    void notice(const QString &text);
    void forwardBacklogChanged(qint64 items);
    // Items the team's database refused for their content, set aside in the history file.
    void forwardSetAsideChanged(qint64 items);
    // Queued items the history file's size limit removed before they were sent, in all
    // since the start (the first time also said through warning()).
    void droppedUnsentChanged(qint64 items);
    // Written to the history file (or not: ok false).
    void stored(const BlockingSample &sample, bool ok, qint64 writeMicroseconds);

private:
    void handle(const BlockingSample &sample);
    void record(const BlockingSample &sample);
    void handleOldestTransaction(const OldestTransactionRead &read);
    void handleServerEvents(const ServerEventRead &read);
    // Starts the extra reads of `server` (its deadlocks, and its oldest open transaction
    // when `oldest`) unless they run already or are all off.
    void watchServer(const QString &server, const Settings &settings, bool oldest);
    bool ensureStore();
    void startRetention();
    // Writes the incidents' ends and starts a failed write left behind (a full disk);
    // false with `error` while they still cannot be written.
    bool writeUnwritten(QString *error);
    // Keeps the events of a failed write that no later sample would write again.
    void keepUnwritten(const QVector<IncidentTracker::Event> &events);

    Sampler m_sampler;
    std::unique_ptr<IncidentTracker> m_tracker;
    std::unique_ptr<AlertTracker> m_alerts;
    std::unique_ptr<HistoryStore> m_store;
    std::unique_ptr<HistoryForwarder> m_forwarder;
    AlertCommand *m_alertCommand = nullptr;
    QString m_historyPath;
    int m_retentionDays = 30;
    qint64 m_limitBytes = qint64(1024) << 20;
    AlertRules m_rules;
    bool m_storeFailing = false;
    // Scheduling runs on the monotonic clock; the wall clock only dates what is stored.
    QDeadlineTimer m_nextStoreAttempt{0};
    QThread *m_retention = nullptr;
    QDeadlineTimer m_nextRetention{0};
    QDeadlineTimer m_nextCheckpoint{0};
    qint64 m_droppedUnsent = 0;
    bool m_descriptorsShort = false; // said once
    bool m_extrasFit = true;         // the open-file limit leaves room for the extra reads
    QVector<IncidentTracker::Event> m_unwritten; // oldest first
    static constexpr qsizetype unwrittenLimit = 10000;
    QDateTime m_startWall;
    QElapsedTimer m_sinceStart;
    int m_deadlockSeconds = 60;
    int m_oldestTransactionSeconds = 60;
    std::map<QString, std::unique_ptr<ExtraReads>> m_extras; // by server
    QHash<QString, OldestTransaction> m_oldest; // by server, as the last read found it
    QHash<QString, VersionStore> m_versionStores; // by server, the last read that succeeded
    QSet<QString> m_oldestFailing;              // servers whose last read failed, said once
    QDateTime m_startedAt;
    QElapsedTimer m_sinceStartedAt; // from m_startedAt, on the monotonic clock
    // Each server's own clock at m_startedAt, from its first read that gave its clock:
    // what the server stamped before it happened before the recorder started.
    QHash<QString, QDateTime> m_serverStartedAt;
    QSet<QString> m_seenEvents; // identities, while the history cannot be written
    struct Cooldown
    {
        QDeadlineTimer until; // expired until a deadlock of the signature is announced
        int suppressed = 0;
    };
    QHash<QString, Cooldown> m_deadlockCooldowns; // by signature
};
Q_DECLARE_METATYPE(Alert)
