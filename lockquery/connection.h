#pragma once

#include "error.h"
#include "settings.h"

#include <QObject>
#include <QString>

class DbSession;

// The connection `cn`: one db-lib connection to a server's master database.
class Connection : public QObject
{
    Q_OBJECT
public:
    explicit Connection(QObject *parent = nullptr);
    ~Connection() override;

    // Login name, password and time-outs used by open(); the password pair of the
    // connection string is filled from here.
    void setSettings(const Settings &settings);
    [[nodiscard]] const Settings &settings() const { return m_settings; }

    // Fails while the connection is open.
    [[nodiscard]] Outcome setConnectionString(const QString &text);
    // The current connection string. Holds the password: never show or log it.
    [[nodiscard]] QString connectionString() const { return m_connectionString; }

    // Parses the connection string and logs in; no prompt. On failure stays closed.
    [[nodiscard]] Outcome open();
    // A no-op when closed.
    void close();
    [[nodiscard]] bool isOpen() const;

    // Runs a statement without expecting rows, reading and discarding every result.
    [[nodiscard]] Outcome execute(const QString &sql);

    // For ResultSet: the open db-lib session, or nullptr.
    [[nodiscard]] DbSession *session() const { return m_session; }

signals:
    void closed();

private:
    Settings m_settings;
    QString m_connectionString;
    DbSession *m_session = nullptr;
};
