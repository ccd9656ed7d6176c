#pragma once

#include "historysource.h"
#include "outboxqueue.h"

#include <QString>
#include <QVector>

class HistoryConnection;
class HistoryReader;
class ServerEventStore;

struct OutboxItem
{
    int kind = OutboxQueue::Incident;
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

// What a forwarder has still to send to a team's database: what OutboxQueue queued stays
// in the file until markSent() takes it off; an item written again while queued gets a
// new revision and stays queued.
class HistoryOutbox
{
public:
    HistoryOutbox(HistoryConnection &db, OutboxQueue &queue, const HistoryReader &reader, const ServerEventStore &events)
        : m_db(db), m_queue(queue), m_reader(reader), m_events(events)
    {
    }

    // Whether what is written is queued (see OutboxQueue).
    void setEnabled(bool on) { m_queue.setEnabled(on); }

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
    OutboxQueue &m_queue;
    const HistoryReader &m_reader;
    const ServerEventStore &m_events;
};
