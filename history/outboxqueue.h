#pragma once

#include <QString>
#include <QVariant>

class HistoryConnection;

// The writing side of the outbox: with it on, every incident written and every sample and
// server's event stored is queued in the file for a forwarder (see HistoryOutbox).
class OutboxQueue
{
public:
    enum Kind { Incident = 0, Sample = 1, ServerEvent = 2 };

    explicit OutboxQueue(HistoryConnection &db) : m_db(db) {}

    void setEnabled(bool on) { m_enabled = on; }
    [[nodiscard]] bool isEnabled() const { return m_enabled; }

    // Inside the writer's transaction; nothing when the queue is off. `again`: an item
    // queued already gets a new revision (an incident or a sample written again).
    bool queue(Kind kind, const QVariant &id, bool again, QString *error);
    // Queues the incidents of `serverId` still open, before they are closed as leftovers.
    bool queueOpenIncidents(qint64 serverId, QString *error);

private:
    HistoryConnection &m_db;
    bool m_enabled = false;
};
