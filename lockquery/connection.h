#pragma once

#include "error.h"
#include "settings.h"

#include <QObject>
#include <QString>
#include <QVector>

class DbSession;

// The connection `cn`: one db-lib connection to a server's master database, logged in
// with its settings (the defaults until setSettings()).
class Connection : public QObject
{
    Q_OBJECT
public:
    explicit Connection(QObject *parent = nullptr);
    ~Connection() override;

    // Login, password, time-outs and encryption used by the next open().
    void setSettings(const Settings &settings) { m_settings = settings; }
    [[nodiscard]] const Settings &settings() const { return m_settings; }

    // The server as typed; parsed by open(). Fails while the connection is open.
    [[nodiscard]] Outcome setServerAddress(const QString &address);
    [[nodiscard]] QString serverAddress() const { return m_serverAddress; }

    // Logs in to master on the server address; no prompt. On failure stays closed.
    [[nodiscard]] Outcome open();
    // A no-op when closed.
    void close();
    [[nodiscard]] bool isOpen() const;

    // Runs a statement without expecting rows, reading and discarding every result.
    [[nodiscard]] Outcome execute(const QString &sql);
    // As execute(), keeping the server's informational messages in `notices`.
    [[nodiscard]] Outcome execute(const QString &sql, QVector<Error> *notices);

    // For ResultSet: the open db-lib session, or nullptr.
    [[nodiscard]] DbSession *session() const { return m_session; }

private:
    Settings m_settings;
    QString m_serverAddress;
    DbSession *m_session = nullptr;
};
