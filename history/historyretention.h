#pragma once

#include <QDateTime>

class HistoryConnection;

// Removes old history by age and by size, oldest incidents first, in short transactions so
// that a recorder's writes wait at most for one of them; the file shrinks by incremental
// vacuum.
class HistoryRetention
{
public:
    explicit HistoryRetention(HistoryConnection &db) : m_db(db) {}

    // Removes the incidents whose last sample, the samples and the servers' events that are
    // before `cutoff`, oldest first in short transactions, then what no incident refers to
    // any more, and shrinks the file; returns the incidents and events removed, -1 on failure.
    // What the outbox has still to send stays.
    int removeBefore(const QDateTime &cutoff);
    // Removes the oldest incidents and servers' events (and samples up to them) until the
    // file's used pages fit in `maxBytes`, then shrinks the file; returns the incidents and
    // events removed, -1 on failure. The limit goes before the outbox: `droppedUnsent`
    // gets the queued items removed without having been sent.
    int trimToSize(qint64 maxBytes, qint64 *droppedUnsent = nullptr);
    // The time before which retention removed history; invalid when it never did.
    [[nodiscard]] QDateTime retainedSince() const;

    // Incidents removed per transaction; pages freed per incremental vacuum step.
    static constexpr int incidentsPerTransaction = 500;
    static constexpr int vacuumPages = 2048;

private:
    // `keepUnsent`: what the outbox still queues stays; else `droppedUnsent` counts it.
    int removeOlderThan(qint64 t, bool keepUnsent, qint64 *droppedUnsent = nullptr);
    void shrink();

    HistoryConnection &m_db;
};
