/*
 * Adds items to the outbox table through the writer's connection; while the queue is off it does
 * nothing and reports success.
 */
#include "outboxqueue.h"
#include "historyconnection.h"

bool OutboxQueue::queue(Kind kind, const QVariant &id, bool again, QString *error)
{
    if (!m_enabled)
        return true;
    // With `again`, an item already queued has its revision raised by one; without it, the queued
    // row is left as it is. A new item starts at revision 1.
    return again ? m_db.run(QStringLiteral("insert into outbox(kind, item_id, revision) values(?, ?, 1)"
                                           " on conflict(kind, item_id) do update set revision = revision + 1"),
                            {int(kind), id}, error)
                 : m_db.run(QStringLiteral("insert into outbox(kind, item_id, revision) values(?, ?, 1)"
                                           " on conflict(kind, item_id) do nothing"),
                            {int(kind), id}, error);
}

bool OutboxQueue::queueOpenIncidents(qint64 serverId, QString *error)
{
    // Every open incident of the server is queued as kind 0 (Incident) at revision 1, or has its
    // revision raised if it is already queued.
    return !m_enabled
           || m_db.run(QStringLiteral("insert into outbox(kind, item_id, revision) select 0, id, 1 from incidents"
                                      " where server_id = ? and open = 1 and true"
                                      " on conflict(kind, item_id) do update set revision = revision + 1"),
                       {serverId}, error);
}
