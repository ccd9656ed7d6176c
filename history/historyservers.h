#pragma once

#include <QHash>
#include <QSet>
#include <QString>

class HistoryConnection;
class OutboxQueue;

// The servers' ids in the history file, as the writer and the servers' events share them.
// The first write of a server through this connection closes the incidents a recorder
// left open for it (killed, crashed): their end unknown, at their last sample.
class HistoryServers
{
public:
    HistoryServers(HistoryConnection &db, OutboxQueue &outbox) : m_db(db), m_outbox(outbox) {}

    // Inside the caller's write transaction; 0 with `error` on failure.
    qint64 id(const QString &address, QString *error);
    // Forgets the ids when another connection changed the file (retention may have removed one).
    void forgetIfChanged(qint64 dataVersion);
    // After a rolled-back write: its ids and its closing of `address`'s leftovers are undone.
    void rolledBack(const QString &address);
    void forget();

private:
    bool closeLeftovers(qint64 serverId, QString *error);

    HistoryConnection &m_db;
    OutboxQueue &m_outbox;
    QHash<QString, qint64> m_ids;
    QSet<QString> m_known; // written through this connection since it was made
    qint64 m_dataVersion = -1;
};
