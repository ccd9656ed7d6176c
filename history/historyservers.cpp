#include "historyservers.h"
#include "historyconnection.h"
#include "outboxqueue.h"

qint64 HistoryServers::id(const QString &address, QString *error)
{
    const auto it = m_ids.constFind(address);
    if (it != m_ids.constEnd())
        return *it;
    if (!m_db.run(QStringLiteral("insert into servers(address) values(?) on conflict(address) do nothing"), {address}, error))
        return 0;
    QSqlQuery *q = nullptr;
    if (!m_db.run(QStringLiteral("select id from servers where address = ?"), {address}, error, &q) || !q->next())
        return 0;
    const qint64 id = q->value(0).toLongLong();
    q->finish();
    if (!m_known.contains(address) && !closeLeftovers(id, error))
        return 0;
    m_known.insert(address);
    m_ids.insert(address, id);
    return id;
}

bool HistoryServers::closeLeftovers(qint64 serverId, QString *error)
{
    // Queued first, while they are still found open.
    return m_outbox.queueOpenIncidents(serverId, error)
           && m_db.run(QStringLiteral("update incidents set open = 0, end_unknown = 1 where server_id = ? and open = 1"),
                       {serverId}, error);
}

void HistoryServers::forgetIfChanged(qint64 dataVersion)
{
    if (dataVersion == m_dataVersion)
        return;
    m_dataVersion = dataVersion;
    m_ids.clear();
}

void HistoryServers::rolledBack(const QString &address)
{
    m_ids.clear();
    m_known.remove(address);
}

void HistoryServers::forget()
{
    m_ids.clear();
    m_dataVersion = -1;
}
