#include "historystore.h"
#include "historytime.h"

#include <QSqlDatabase>
#include <QSqlQuery>

// The outbox half of HistoryStore: what a forwarder reads, and marks sent.

using namespace historytime;

bool HistoryStore::readOutbox(int limit, OutboxBatch *batch, QString *error) const
{
    *batch = {};
    if (!isOpen()) {
        *error = QStringLiteral("历史文件未打开");
        return false;
    }
    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    QSqlQuery q(db);
    q.setForwardOnly(true);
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
    QSqlQuery event(db);
    event.prepare(QStringLiteral("select v.address, e.kind, e.t, e.identity, e.signature, e.victims, e.objects,"
                                 " e.session_id, e.wait_type, e.duration_ms, e.statement, e.body from server_events e"
                                 " join servers v on v.id = e.server_id where e.id = ?"));
    for (const OutboxItem &item : std::as_const(batch->items)) {
        if (item.kind == 0)
            continue;
        if (item.kind == 2) {
            event.addBindValue(item.id);
            if (!event.exec()) {
                *error = sqlError(event);
                return false;
            }
            if (event.next())
                batch->events.append(serverEventFrom(event, true));
            event.finish();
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
    batch->incidents = incidentsById(incidentIds);
    return true;
}

bool HistoryStore::markSent(const OutboxBatch &batch, QString *error)
{
    if (!isOpen() || m_readOnly) {
        *error = QStringLiteral("历史文件未打开");
        return false;
    }
    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    if (!execText(db, QStringLiteral("begin immediate"), error))
        return false;
    for (const OutboxItem &item : batch.items) {
        if (!run(QStringLiteral("delete from outbox where kind = ? and item_id = ? and revision = ?"),
                 {item.kind, item.id, item.revision}, error)) {
            execText(db, QStringLiteral("rollback"), nullptr);
            return false;
        }
    }
    return execText(db, QStringLiteral("commit"), error);
}

bool HistoryStore::setAside(const OutboxBatch &batch, const QString &reason, QString *error)
{
    if (!isOpen() || m_readOnly) {
        *error = QStringLiteral("历史文件未打开");
        return false;
    }
    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    if (!execText(db, QStringLiteral("begin immediate"), error))
        return false;
    for (const OutboxItem &item : batch.items) {
        if (!run(QStringLiteral("update outbox set rejected = ? where kind = ? and item_id = ?"),
                 {reason, item.kind, item.id}, error)) {
            execText(db, QStringLiteral("rollback"), nullptr);
            return false;
        }
    }
    return execText(db, QStringLiteral("commit"), error);
}

qint64 HistoryStore::outboxBacklog() const
{
    if (!isOpen())
        return -1;
    QSqlQuery q(QSqlDatabase::database(m_connectionName, false));
    return q.exec(QStringLiteral("select count(*) from outbox where rejected is null")) && q.next() ? q.value(0).toLongLong()
                                                                                                   : -1;
}

qint64 HistoryStore::outboxSetAside() const
{
    if (!isOpen())
        return -1;
    QSqlQuery q(QSqlDatabase::database(m_connectionName, false));
    return q.exec(QStringLiteral("select count(*) from outbox where rejected is not null")) && q.next()
               ? q.value(0).toLongLong()
               : -1;
}
