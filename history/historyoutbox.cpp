/*
 * Carries queued outbox rows to a forwarder in batches: read() lists up to a limit of unrefused
 * entries and loads each one's current content, then markSent() deletes those entries or
 * setAside() stamps them with a reason. Both writers run their per-item statements in one
 * immediate transaction and roll back on the first failure, so a batch leaves the queue whole or
 * not at all.
 */
#include "historyoutbox.h"
#include "historyconnection.h"
#include "historyreader.h"
#include "historytime.h"
#include "servereventstore.h"

#include <QSqlDatabase>
#include <QSqlQuery>

using namespace historytime;

// The batch is cleared first, so every failure path also leaves it empty.
bool HistoryOutbox::read(int limit, OutboxBatch *batch, QString *error) const
{
    *batch = {};
    if (!m_db.isOpen()) {
        *error = QStringLiteral("历史文件未打开");
        return false;
    }
    QSqlDatabase db = m_db.database();
    QSqlQuery q(db);
    q.setForwardOnly(true);
    // Ordering by kind puts kind 0 (incidents) first; rows with a rejection reason are skipped, so
    // set-aside items are never read again.
    q.prepare(QStringLiteral("select kind, item_id, revision from outbox where rejected is null order by kind, item_id limit ?"));
    q.addBindValue(limit);
    if (!q.exec()) {
        *error = sqlError(q);
        return false;
    }
    while (q.next())
        batch->items.append({q.value(0).toInt(), q.value(1).toLongLong(), q.value(2).toLongLong()});
    q.finish();
    QSqlQuery sample(db);
    sample.prepare(QStringLiteral("select v.address, s.t, s.ok, s.blocked, s.longest_ms from samples s"
                                  " join servers v on v.id = s.server_id where s.id = ?"));
    // Kind 0 ids are gathered after this loop, event kinds go through ServerEventStore and any
    // other kind is looked up as a sample row; a sample whose row is gone adds nothing, but its
    // item stays in items so markSent() still clears it.
    for (const OutboxItem &item : std::as_const(batch->items)) {
        if (item.kind == 0)
            continue;
        if (item.kind == OutboxQueue::ServerEvent) {
            if (!m_events.appendById(item.id, &batch->events, error))
                return false;
            continue;
        }
        sample.addBindValue(item.id);
        if (!sample.exec()) {
            *error = sqlError(sample);
            return false;
        }
        if (sample.next())
            batch->samples.append({sample.value(0).toString(),
                                   {fromMs(sample.value(1).toLongLong()), sample.value(2).toInt() != 0,
                                    sample.value(3).toInt(), sample.value(4).toLongLong()}});
        sample.finish();
    }
    QVector<qint64> incidentIds;
    for (const OutboxItem &item : std::as_const(batch->items))
        if (item.kind == 0)
            incidentIds << item.id;
    // One call loads every incident; ids no longer in the file are simply absent from incidents.
    batch->incidents = m_reader.incidentsById(incidentIds);
    return true;
}

bool HistoryOutbox::markSent(const OutboxBatch &batch, QString *error)
{
    if (!m_db.isWritable()) {
        *error = QStringLiteral("历史文件未打开");
        return false;
    }
    QSqlDatabase db = m_db.database();
    // begin immediate takes the write lock before the first delete, and the rollback below undoes
    // earlier deletes when a later one fails.
    if (!execText(db, QStringLiteral("begin immediate"), error))
        return false;
    for (const OutboxItem &item : batch.items) {
        // Matching the revision leaves an entry written again after read() in place, since its
        // revision has changed.
        if (!m_db.run(QStringLiteral("delete from outbox where kind = ? and item_id = ? and revision = ?"),
                 {item.kind, item.id, item.revision}, error)) {
            execText(db, QStringLiteral("rollback"), nullptr);
            return false;
        }
    }
    return execText(db, QStringLiteral("commit"), error);
}

bool HistoryOutbox::setAside(const OutboxBatch &batch, const QString &reason, QString *error)
{
    if (!m_db.isWritable()) {
        *error = QStringLiteral("历史文件未打开");
        return false;
    }
    QSqlDatabase db = m_db.database();
    if (!execText(db, QStringLiteral("begin immediate"), error))
        return false;
    for (const OutboxItem &item : batch.items) {
        // Here the revision is not matched, so the entry of that kind and id is set aside whatever
        // its revision.
        if (!m_db.run(QStringLiteral("update outbox set rejected = ? where kind = ? and item_id = ?"),
                 {reason, item.kind, item.id}, error)) {
            execText(db, QStringLiteral("rollback"), nullptr);
            return false;
        }
    }
    return execText(db, QStringLiteral("commit"), error);
}

qint64 HistoryOutbox::backlog() const
{
    if (!m_db.isOpen())
        return -1;
    QSqlQuery q(m_db.database());
    return q.exec(QStringLiteral("select count(*) from outbox where rejected is null")) && q.next() ? q.value(0).toLongLong()
                                                                                                   : -1;
}

qint64 HistoryOutbox::setAsideCount() const
{
    if (!m_db.isOpen())
        return -1;
    QSqlQuery q(m_db.database());
    return q.exec(QStringLiteral("select count(*) from outbox where rejected is not null")) && q.next()
               ? q.value(0).toLongLong()
               : -1;
}
