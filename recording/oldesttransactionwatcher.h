#pragma once

#include "oldesttransaction.h"
#include "settings.h"

#include <QMetaType>
#include <QObject>
#include <QString>

#include <optional>

class QThread;
class OldestTransactionReader;

// What one read of a server's oldest open transaction brought.
struct OldestTransactionRead
{
    QString server;
    bool ok = false;                          // the read succeeded
    std::optional<OldestTransaction> oldest;  // none open when ok and empty
    QString reason;                           // why the read failed, for the user
};
Q_DECLARE_METATYPE(OldestTransactionRead)

// Reads one server's oldest open transaction once at start and then every `seconds`, on a
// connection and a thread of its own, so the sampling never waits for it.
class OldestTransactionWatcher : public QObject
{
    Q_OBJECT
public:
    explicit OldestTransactionWatcher(QObject *parent = nullptr);
    ~OldestTransactionWatcher() override;

    void setServer(const QString &server) { m_server = server; }
    void setSettings(const Settings &settings) { m_settings = settings; }
    void setInterval(int seconds) { m_seconds = seconds; }

    void start();
    // Stops and waits for the thread; nothing is emitted after it returns.
    void stop();

signals:
    void read(const OldestTransactionRead &read);

private:
    QString m_server;
    Settings m_settings;
    int m_seconds = 60;
    QThread *m_thread = nullptr;
    OldestTransactionReader *m_reader = nullptr;
};
