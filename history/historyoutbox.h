#pragma once

#include "historysource.h"

#include <QString>
#include <QVariant>
#include <QVector>

class HistoryConnection;
class HistoryReader;

struct OutboxItem
{
    enum Kind { Incident = 0, Sample = 1, ServerEvent = 2 };
    int kind = Incident;
    qint64 id = 0;
    qint64 revision = 0;
};

struct OutboxSample
{
    QString server;
    TimelinePoint point;
};

struct OutboxBatch
{
    QVector<OutboxItem> items; // every item read, those gone from the file too
    QVector<Incident> incidents;
    QVector<OutboxSample> samples;
    QVector<StoredServerEvent> events; // with their XML
};

// What a forwarder has still to send to a team's database. With the outbox on, every
// incident written and every sample and server's event stored is queued in the file until
// markSent() takes it off; an item written again while queued gets a new revision and
// stays queued.
class HistoryOutbox
{
public:
    HistoryOutbox(HistoryConnection &db, const HistoryReader &reader) : m_db(db), m_reader(reader) {}

    void setEnabled(bool on) { m_enabled = on; }
    [[nodiscard]] bool isEnabled() const { return m_enabled; }

    // Inside the writer's transaction; nothing when the outbox is off. `again`: an item
    // queued already gets a new revision (an incident or a sample written again).
    bool queue(OutboxItem::Kind kind, const QVariant &id, bool again, QString *error);
    // Queues the incidents of `serverId` still open, before they are closed as leftovers.
    bool queueOpenIncidents(qint64 serverId, QString *error);

    // Up to `limit` queued items, incidents first, read as they are now; items set aside
    // are not read again.
    bool read(int limit, OutboxBatch *batch, QString *error) const;
    // Takes the batch's items off the queue, except those written again since it was read.
    bool markSent(const OutboxBatch &batch, QString *error);
    // Keeps the batch's items in the file but off the queue, with the reason the team's
    // database refused them.
    bool setAside(const OutboxBatch &batch, const QString &reason, QString *error);
    // Items queued (set-aside ones not counted); -1 when the file cannot be read.
    [[nodiscard]] qint64 backlog() const;
    // Items set aside; -1 when the file cannot be read.
    [[nodiscard]] qint64 setAsideCount() const;

private:
    HistoryConnection &m_db;
    const HistoryReader &m_reader;
    bool m_enabled = false;
};
