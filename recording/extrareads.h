#pragma once

#include "oldesttransaction.h"
#include "versionstore.h"
#include "servereventread.h"
#include "settings.h"

#include <QMetaType>
#include <QObject>
#include <QString>

#include <optional>

class QThread;
class ExtraReader;

// What one read of a server's oldest open transaction brought.
struct OldestTransactionRead
{
    QString server;
    bool ok = false;                          // the read succeeded
    std::optional<OldestTransaction> oldest;  // none open when ok and empty
    QString reason;                           // why the read failed, for the user
    // Who holds the version store, read right after it (attempted only when the
    // connection opened); its own failure in versionStore.failure.
    VersionStore versionStore;
};
Q_DECLARE_METATYPE(OldestTransactionRead)

// A server's reads apart from its samples: its system_health deadlocks and long lock waits
// and its oldest open transaction, each once at start and then every interval of its own.
// Both run on one connection and one thread of their own, so the server sees one login
// for them and neither delays a sample, however long a first read of the event files
// takes. Each read is guarded and reports its own result: a failed one never keeps the
// other from its turn. A connection that broke is opened again when a read is next due.
class ExtraReads : public QObject
{
    Q_OBJECT
public:
    explicit ExtraReads(QObject *parent = nullptr);
    ~ExtraReads() override;

    void setServer(const QString &server) { m_server = server; }
    void setSettings(const Settings &settings) { m_settings = settings; }
    // Seconds between reads of the deadlocks and lock waits; 0: none.
    void setDeadlockSeconds(int seconds) { m_deadlockSeconds = seconds; }
    // Where the read of the deadlocks goes on from (the history's cursor); none: every file.
    void setEventCursor(const StoredEventCursor &cursor) { m_cursor = cursor; }
    // Seconds between reads of the oldest open transaction; 0: none.
    void setOldestTransactionSeconds(int seconds) { m_oldestSeconds = seconds; }

    // Starts the thread, unless both reads are off.
    void start();
    // Stops and waits for the thread; nothing is emitted after it returns.
    void stop();

signals:
    void serverEventsRead(const ServerEventRead &read);
    void oldestTransactionRead(const OldestTransactionRead &read);

private:
    QString m_server;
    Settings m_settings;
    int m_deadlockSeconds = 0;
    int m_oldestSeconds = 0;
    std::optional<StoredEventCursor> m_cursor;
    QThread *m_thread = nullptr;
    ExtraReader *m_reader = nullptr;
};
