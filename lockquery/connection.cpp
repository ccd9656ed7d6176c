#include "connection.h"

#include "address.h"
#include "clientconfig.h"
#include "clientmessage.h"
#include "dbsession.h"
#include "sqltext.h"

#include <QSysInfo>

Connection::Connection(QObject *parent) : QObject(parent)
{
    setObjectName(QStringLiteral("cn"));
}

Connection::~Connection()
{
    delete m_session;
}

Outcome Connection::setServerAddress(const QString &address)
{
    if (m_session)
        return Error{objectName(), QStringLiteral("Operation is not allowed when the object is open"), 0};
    m_serverAddress = address;
    return std::nullopt;
}

bool Connection::isOpen() const
{
    return m_session && m_session->isAlive();
}

namespace {

// SQL Server's "Login failed for user".
constexpr int loginFailed = 18456;

QString builtInPasswordHint()
{
    return QStringLiteral("The built-in password was used; give the right one in MORVANE_PASSWORD, "
                          "in the system keyring (morvane --set-password) or as [login] password in %1 "
                          "(mode 600).")
        .arg(Settings::filePath());
}

} // namespace

Outcome Connection::open()
{
    close();
    QString addressError;
    const auto address = parseServerAddress(m_serverAddress, &addressError);
    if (!address)
        return Error{QString(), addressError, 0};

    // A login with a password that may not be used never starts.
    if (!m_settings.passwordRefusal.isEmpty())
        return Error{QString(), m_settings.passwordRefusal, 0};

    LoginParams params;
    params.address = *address;
    params.shownAddress = m_serverAddress;
    params.database = !address->database.isEmpty() ? address->database
                      : !m_settings.database.isEmpty() ? m_settings.database
                                                       : QStringLiteral("master");
    params.application = QStringLiteral("Morvane");
    params.host = QSysInfo::machineHostName();
    params.settings = m_settings;

    Error error;
    std::unique_ptr<DbSession> session = DbSession::open(params, &error);
    if (!session) {
        const bool azure = isAzureSqlHost(address->host) || !address->database.isEmpty();
        if (const QString hint = azureLoginHint(error.number, azure); !hint.isEmpty())
            error.message += QLatin1Char('\n') + hint;
        if (error.number == loginFailed && m_settings.passwordSource == PasswordSource::BuiltIn)
            error.message += QLatin1Char('\n') + builtInPasswordHint();
        return error;
    }
    m_session = session.release();
    m_database = params.database;
    readEngineEdition();
    return std::nullopt;
}

void Connection::readEngineEdition()
{
    m_engineEdition = 0;
    RowData rows;
    bool hasRows = false;
    if (m_session->run(Sql::engineEditionQuery(), &rows, &hasRows, nullptr) || !hasRows || rows.rowCount < 1
        || rows.cells.isEmpty())
        return;
    m_engineEdition = rows.cells.first().toInt();
}

void Connection::close()
{
    delete m_session;
    m_session = nullptr;
    m_engineEdition = 0;
}

Outcome Connection::execute(const QString &sql)
{
    return execute(sql, nullptr);
}

Outcome Connection::execute(const QString &sql, QVector<Error> *notices)
{
    if (!m_session)
        return Error{objectName(), QStringLiteral("Operation is not allowed when the object is closed"), 0};
    const Outcome outcome = m_session->run(sql, nullptr, nullptr, notices);
    if (!m_session->isAlive())
        close();
    return outcome;
}
