#pragma once

#include "error.h"
#include "settings.h"

#include <QObject>
#include <QString>
#include <QVector>

class DbSession;

// The connection `cn`: one db-lib connection to the database the address names (master
// when it names none), logged in with its settings (the defaults until setSettings()).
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

    // Logs in to the address's database (else the [login] database setting, else master),
    // then reads the server's engine edition; no prompt. On failure stays closed.
    [[nodiscard]] Outcome open();
    // SERVERPROPERTY('EngineEdition') as read at the last open(); 0 when unknown (a server
    // that did not answer the read is taken for an on-premises one).
    [[nodiscard]] int engineEdition() const { return m_engineEdition; }
    // Whether the server is an Azure SQL Database (edition 5).
    [[nodiscard]] bool isAzureSqlDatabase() const { return m_engineEdition == 5; }
    // The database the last open() asked for.
    [[nodiscard]] QString database() const { return m_database; }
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
    void readEngineEdition();

    Settings m_settings;
    QString m_serverAddress;
    DbSession *m_session = nullptr;
    int m_engineEdition = 0;
    QString m_database;
};
