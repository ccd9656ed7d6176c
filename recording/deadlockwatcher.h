#pragma once

#include "historystore.h"
#include "settings.h"

#include <QHash>
#include <QObject>
#include <QStringList>
#include <QVector>

#include <optional>

class QThread;
class DeadlockReader;

// What one read of a server's system_health session brought: its deadlocks and long
// lock waits ready to keep, the statements of each deadlock's processes (for alerts),
// and where the read stopped.
struct ServerEventRead
{
    QString server;
    QVector<StoredServerEvent> events;
    QVector<QStringList> statements; // per event: a deadlock's statements, in process order
    std::optional<StoredEventCursor> cursor; // none when the read failed
    QString reason;                          // what could not be read, for the user
};
Q_DECLARE_METATYPE(ServerEventRead)

// Reads the servers' system_health deadlocks and lock waits once at start and then every
// `seconds`, on connections of its own on one thread of its own, parsing and naming
// there, so the sampling never waits for it.
class DeadlockWatcher : public QObject
{
    Q_OBJECT
public:
    explicit DeadlockWatcher(QObject *parent = nullptr);
    ~DeadlockWatcher() override;

    void setServers(const QStringList &servers) { m_servers = servers; }
    void setSettings(const Settings &settings) { m_settings = settings; }
    void setInterval(int seconds) { m_seconds = seconds; }
    // Where the read of `server` goes on from (the history's cursor); none: every file.
    void setCursor(const QString &server, const StoredEventCursor &cursor) { m_cursors.insert(server, cursor); }

    void start();
    // Stops and waits for the thread; nothing is emitted after it returns.
    void stop();

    // Turns what a read brought into events ready to keep, letting each event's text go
    // once it is parsed.
    [[nodiscard]] static ServerEventRead collect(const QString &server, struct EventRead &read,
                                                 class Connection *namesConnection);

signals:
    void read(const ServerEventRead &read);

private:
    QStringList m_servers;
    Settings m_settings;
    int m_seconds = 60;
    QHash<QString, StoredEventCursor> m_cursors;
    QThread *m_thread = nullptr;
    DeadlockReader *m_reader = nullptr;
};
