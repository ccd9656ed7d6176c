#pragma once

#include "teamurl.h"

#include <QDeadlineTimer>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QWaitCondition>

#include <atomic>

class QThread;

// Sends what the history file's outbox holds to a team's database, on a thread and with
// connections of its own: a batch at a time (one insert per table), taken off the outbox
// only once the database committed it. When the database cannot be reached it says so
// once and tries again every retryMs; the outbox keeps everything meanwhile. Sent twice
// (a crash between the commit and the mark), a batch replaces itself there. A batch the
// database refuses for what it holds is halved until the item at fault is found; that
// item is set aside in the file (said once per reason) and the rest goes on. The rows
// are keyed by the history file's recorder UUID.
class HistoryForwarder : public QObject
{
    Q_OBJECT
public:
    struct Config
    {
        QString historyPath;
        TeamUrl url;
        QString password;   // empty: libpq's ~/.pgpass
        QString recorderId;
        int batchItems = 500;
        int retryMs = 5000;
        int idleMs = 1000;  // the outbox is looked at least this often
    };

    explicit HistoryForwarder(Config config, QObject *parent = nullptr);
    ~HistoryForwarder() override;

    void start();
    // Sends what the outbox holds for up to drainMs more, then ends (at once when the
    // database cannot be reached).
    void stop(int drainMs = 5000);
    // Something new is in the outbox.
    void wake();
    // Items in the outbox as last counted; -1 before the first count.
    [[nodiscard]] qint64 backlog() const { return m_backlog.load(); }
    // Items set aside as last counted; -1 before the first count.
    [[nodiscard]] qint64 setAside() const { return m_setAside.load(); }

signals:
    // Forwarding fails (once per different reason until it works again).
    void trouble(const QString &text);
    // It works again after a trouble.
    void recovered(const QString &text);
    void backlogChanged(qint64 items);
    // Items of the file set aside so far, refused by the database for their content.
    void setAsideChanged(qint64 items);

private:
    void run();
    // Waits `ms` or until woken or stopped; false when stopped.
    bool pause(int ms);
    bool stopping();

    Config m_config;
    QThread *m_thread = nullptr;
    QMutex m_mutex;
    QWaitCondition m_woken;
    bool m_stopping = false;
    QDeadlineTimer m_drain;
    bool m_wakeup = false;
    std::atomic<qint64> m_backlog{-1};
    std::atomic<qint64> m_setAside{-1};
};
