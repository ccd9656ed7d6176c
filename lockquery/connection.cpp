#include "connection.h"

#include "address.h"
#include "connectionstring.h"
#include "dbsession.h"

#include <QSysInfo>

Connection::Connection(QObject *parent) : QObject(parent), m_settings(Settings::load())
{
    setObjectName(QStringLiteral("cn"));
}

Connection::~Connection()
{
    delete m_session;
}

void Connection::setSettings(const Settings &settings)
{
    m_settings = settings;
}

Outcome Connection::setConnectionString(const QString &text)
{
    if (m_session)
        return Error{objectName(), QStringLiteral("Operation is not allowed when the object is open"), 0};
    m_connectionString = text;
    return std::nullopt;
}

bool Connection::isOpen() const
{
    return m_session && m_session->isAlive();
}

Outcome Connection::open()
{
    close();
    const auto pairs = parseConnectionString(m_connectionString);
    if (!pairs)
        return Error{QString(), QStringLiteral("连接字符串格式不正确 (引号不成对)"), 0};

    const QString dataSource = connectionValue(*pairs, QStringLiteral("Data Source"));
    QString addressError;
    const auto address = parseServerAddress(dataSource, &addressError);
    if (!address)
        return Error{QString(), addressError, 0};

    LoginParams params;
    params.serverName = address->dbopenName();
    params.user = connectionValue(*pairs, QStringLiteral("User ID"));
    params.password = connectionValue(*pairs, QStringLiteral("Password"));
    params.database = connectionValue(*pairs, QStringLiteral("Initial Catalog"));
    params.application = QStringLiteral("Morvane");
    params.host = QSysInfo::machineHostName();
    params.loginTimeoutSeconds = m_settings.loginTimeoutSeconds;
    params.queryTimeoutSeconds = m_settings.queryTimeoutSeconds;
    params.encryption = m_settings.encryption;

    Error error;
    std::unique_ptr<DbSession> session = DbSession::open(params, &error);
    if (!session)
        return error;
    m_session = session.release();
    return std::nullopt;
}

void Connection::close()
{
    if (!m_session)
        return;
    delete m_session;
    m_session = nullptr;
    emit closed();
}

Outcome Connection::execute(const QString &sql)
{
    if (!m_session)
        return Error{objectName(), QStringLiteral("Operation is not allowed when the object is closed"), 0};
    const Outcome outcome = m_session->run(sql, nullptr, nullptr);
    if (!m_session->isAlive())
        close();
    return outcome;
}
