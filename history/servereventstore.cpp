/*
 * Stores server events together with their resume cursor, and reads them back. add writes a batch
 * inside one immediate transaction, all or nothing: it skips events whose identity is already
 * stored for that server, queues each new one in the outbox and saves the cursor. The readers
 * query server_events joined to servers by address and build each event through eventFrom, which
 * decompresses the stored body only when asked.
 */
#include "servereventstore.h"
#include "historyconnection.h"
#include "historyrows.h"
#include "historyservers.h"
#include "outboxqueue.h"
#include "historytime.h"

#include <QSqlQuery>

using namespace historytime;

// `added` receives the indexes into `events` of the rows actually inserted; for example, three
// events whose second was stored before give {0, 2}. On any failure everything is rolled back and
// `added` ends empty.
bool ServerEventStore::add(const QString &server, const QVector<StoredServerEvent> &events,
                           const std::optional<StoredEventCursor> &cursor, QVector<int> *added, QString *error)
{
    added->clear();
    if (!m_db.isWritable()) {
        *error = QStringLiteral("历史文件未打开");
        return false;
    }
    QSqlDatabase db = m_db.database();
    if (!execText(db, QStringLiteral("begin immediate"), error))
        return false;
    // Checked after the write lock is taken, so the cached server ids match the file as this
    // transaction sees it.
    m_servers.forgetIfChanged(m_db.dataVersion());
    const auto fail = [&] {
        execText(db, QStringLiteral("rollback"), nullptr);
        added->clear();
        // The rollback undid closing the server's leftovers too: the next write does it.
        m_servers.rolledBack(server);
        return false;
    };
    // An id of 0 means the server row could not be found or created.
    const qint64 id = m_servers.id(server, error);
    if (id == 0)
        return fail();
    for (int i = 0; i < events.size(); ++i) {
        const StoredServerEvent &e = events[i];
        // An empty XML stores a null typed as bytes; any other XML is stored as UTF-8 compressed
        // with qCompress.
        const QVariant body = e.xml.isEmpty() ? QVariant(QMetaType(QMetaType::QByteArray)) : QVariant(qCompress(e.xml.toUtf8()));
        QSqlQuery *q = nullptr;
        if (!m_db.run(QStringLiteral("insert into server_events(server_id, kind, t, identity, signature, victims, objects,"
                                " session_id, wait_type, duration_ms, statement, body) values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
                                " on conflict(server_id, identity) do nothing"),
                 {id, int(e.kind), ms(e.time), e.identity, e.signature, e.victims, e.objects, e.sessionId, e.waitType,
                  e.durationMs, e.statement, body},
                 error, &q))
            return fail();
        // No affected row means the conflict clause skipped an event that was already stored, so
        // it is neither reported in `added` nor queued again.
        const bool isNew = q->numRowsAffected() > 0;
        const QVariant eventId = q->lastInsertId();
        q->finish();
        if (!isNew)
            continue;
        added->append(i);
        if (!m_outbox.queue(OutboxQueue::ServerEvent, eventId, false, error))
            return fail();
    }
    // The cursor is stored only when one is given with an offset of 0 or more. It replaces the
    // server's previous cursor within the same transaction as the events.
    if (cursor && cursor->offset >= 0
        && !m_db.run(QStringLiteral("insert into event_cursors(server_id, file, file_offset, taken) values(?, ?, ?, ?)"
                               " on conflict(server_id) do update set file = excluded.file, file_offset = excluded.file_offset,"
                               " taken = excluded.taken"),
                {id, cursor->file, cursor->offset, cursor->taken}, error))
        return fail();
    if (!execText(db, QStringLiteral("commit"), error))
        return fail();
    return true;
}

std::optional<StoredEventCursor> ServerEventStore::cursor(const QString &server) const
{
    if (!m_db.isOpen())
        return std::nullopt;
    QSqlQuery q(m_db.database());
    q.prepare(QStringLiteral("select c.file, c.file_offset, c.taken from event_cursors c join servers s on s.id = c.server_id"
                             " where s.address = ?"));
    q.addBindValue(server);
    // No open file, a failed query and no stored cursor all give nullopt.
    if (!q.exec() || !q.next())
        return std::nullopt;
    return StoredEventCursor{q.value(0).toString(), q.value(1).toLongLong(), q.value(2).toInt()};
}

QVector<StoredServerEvent> ServerEventStore::events(const QDateTime &from, const QDateTime &to, const QString &server,
                                                    bool withXml) const
{
    QVector<StoredServerEvent> out;
    if (!m_db.isOpen())
        return out;
    QSqlQuery q(m_db.database());
    q.setForwardOnly(true);
    // The range is half-open, including from and excluding to, and rows come in time order with
    // the id breaking ties. Without withXml, the body column is selected as null.
    q.prepare(QStringLiteral("select s.address, e.kind, e.t, e.identity, e.signature, e.victims, e.objects, e.session_id,"
                             " e.wait_type, e.duration_ms, e.statement, %1 from server_events e"
                             " join servers s on s.id = e.server_id where e.t >= ? and e.t < ? and (? = '' or s.address = ?)"
                             " order by e.t, e.id")
                  .arg(withXml ? QStringLiteral("e.body") : QStringLiteral("null")));
    q.addBindValue(ms(from));
    q.addBindValue(ms(to));
    // A null QString binds as NULL, which equals nothing.
    const QString shown = server.isEmpty() ? QStringLiteral("") : server;
    q.addBindValue(shown);
    q.addBindValue(shown);
    if (!q.exec())
        return out;
    while (q.next())
        out << eventFrom(q, withXml);
    return out;
}

StoredServerEvent ServerEventStore::eventFrom(const QSqlQuery &q, bool withXml)
{
    StoredServerEvent e;
    historyrows::readServerEvent(q, &e);
    // Column 11 is the body; it is decompressed only when asked for and not null.
    if (withXml && !q.value(11).isNull())
        e.xml = QString::fromUtf8(qUncompress(q.value(11).toByteArray()));
    return e;
}

// Returns false only when the query fails; an id with no row appends nothing and still returns
// true. The body is always read.
bool ServerEventStore::appendById(qint64 id, QVector<StoredServerEvent> *events, QString *error) const
{
    QSqlQuery *q = nullptr;
    if (!m_db.run(QStringLiteral("select v.address, e.kind, e.t, e.identity, e.signature, e.victims, e.objects,"
                                 " e.session_id, e.wait_type, e.duration_ms, e.statement, e.body from server_events e"
                                 " join servers v on v.id = e.server_id where e.id = ?"),
                  {id}, error, &q))
        return false;
    if (q->next())
        events->append(eventFrom(*q, true));
    q->finish();
    return true;
}
