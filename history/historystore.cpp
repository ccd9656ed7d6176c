#include "historystore.h"

#include <QDir>

HistoryStore::~HistoryStore()
{
    close();
}

QString HistoryStore::defaultPath()
{
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty() || !QDir::isAbsolutePath(state))
        state = QDir::homePath() + QStringLiteral("/.local/state");
    return state + QStringLiteral("/morvane/history.sqlite");
}

bool HistoryStore::open(const QString &path, QString *error, QString *notice)
{
    close();
    return m_db.open(path, error, notice);
}

bool HistoryStore::openReadOnly(const QString &path, QString *error)
{
    close();
    return m_db.openReadOnly(path, error);
}

void HistoryStore::close()
{
    // The prepared statements go before the connection; the ids cached from it with them.
    m_writer.forget();
    m_servers.forget();
    m_db.close();
}
