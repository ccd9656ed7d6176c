/*
 * Deletes history older than a time or beyond a size limit from the SQLite history file, in
 * batches that each commit on their own. removeBefore and trimToSize both lead into
 * removeOlderThan. That method deletes incidents with their child rows in batches, then server
 * events, then samples. It then deletes the sessions, statements and texts that no remaining row
 * refers to, records the cutoff in meta and calls shrink. trimToSize measures the used pages,
 * chooses a cutoff from the oldest incidents and events, and repeats for up to four rounds. shrink
 * gives free pages back only when auto_vacuum is incremental.
 */
#include "historyretention.h"
#include "historyconnection.h"
#include "historytime.h"

#include <QSqlDatabase>
#include <QSqlQuery>

#include <algorithm>

using namespace historytime;

namespace {

qint64 pragmaValue(QSqlDatabase db, const char *name)
{
    QSqlQuery q(db);
    return q.exec(QStringLiteral("pragma %1").arg(QLatin1String(name))) && q.next() ? q.value(0).toLongLong() : -1;
}

} // namespace

int HistoryRetention::removeBefore(const QDateTime &cutoff)
{
    // A read-only connection returns -1 without touching the file; queued outbox items survive the
    // cutoff.
    return m_db.isWritable() ? removeOlderThan(ms(cutoff), true) : -1;
}

// Deletes rows strictly before `t`, given in UTC milliseconds. The result counts incidents plus
// server events; deleted samples are not counted. A failure returns -1, but batches already
// committed stay deleted.
int HistoryRetention::removeOlderThan(qint64 t, bool keepUnsent, qint64 *droppedUnsent)
{
    QSqlDatabase db = m_db.database();
    int removed = 0;
    QSqlQuery q(db);
    // Open ones too: an incident whose recorder never closed it is not kept for ever.
    const auto begin = [&] { return execText(db, QStringLiteral("begin immediate"), nullptr); };
    const auto commit = [&] {
        if (execText(db, QStringLiteral("commit"), nullptr))
            return true;
        execText(db, QStringLiteral("rollback"), nullptr);
        return false;
    };
    // Set-aside items were refused for good: only those still queued count as unsent.
    const auto unsent = [&](int kind) {
        // The kind numbers match the outbox: 0 incident, 1 sample, 2 server event.
        return QStringLiteral("(select item_id from outbox where kind = %1 and rejected is null)").arg(kind);
    };
    const auto keep = [&](int kind, const char *id) {
        // With keepUnsent, for example keep(0, "id") gives " and id not in (select item_id from
        // outbox where kind = 0 and rejected is null)". Otherwise it is empty, so every old row
        // matches.
        return keepUnsent ? QStringLiteral(" and %1 not in %2").arg(QLatin1String(id), unsent(kind)) : QString();
    };
    // The count is taken before anything is deleted. It adds to *droppedUnsent, so trimToSize's
    // rounds accumulate.
    if (droppedUnsent && !keepUnsent) {
        if (!q.exec(QStringLiteral("select (select count(*) from incidents where last_t < %1 and id in %2)"
                                   " + (select count(*) from samples where t < %1 and id in %3)"
                                   " + (select count(*) from server_events where t < %1 and id in %4)")
                        .arg(t)
                        .arg(unsent(0), unsent(1), unsent(2)))
            || !q.next())
            return -1;
        *droppedUnsent += q.value(0).toLongLong();
        // Ends the select so that it does not stay active into the write transaction below.
        q.finish();
    }
    for (;;) {
        if (!begin())
            return -1;
        QStringList ids;
        // The .arg calls fill %1 with t, %2 with the limit and %3 with the filter. Incidents go
        // oldest first by last_t, at most incidentsPerTransaction (500) at a time, so each write
        // lock is short.
        if (!q.exec(QStringLiteral("select id from incidents where last_t < %1%3 order by last_t limit %2")
                        .arg(t)
                        .arg(incidentsPerTransaction)
                        .arg(keep(0, "id")))) {
            execText(db, QStringLiteral("rollback"), nullptr);
            return -1;
        }
        while (q.next())
            ids << q.value(0).toString();
        q.finish();
        // No incidents are left to remove, so the empty transaction is rolled back and the loop
        // ends.
        if (ids.isEmpty()) {
            execText(db, QStringLiteral("rollback"), nullptr);
            break;
        }
        const QString in = QStringLiteral("(%1)").arg(ids.join(QLatin1Char(',')));
        bool ok = true;
        // Child tables go before incidents itself; `ok &&` stops at the first failing delete. The
        // incidents table is matched on id, the others on incident_id.
        for (const char *table : {"incident_sessions", "incident_statements", "incident_heads", "incident_chain",
                                  "incident_points", "incidents"})
            ok = ok && q.exec(QStringLiteral("delete from %1 where %2 in %3")
                                  .arg(QLatin1String(table), QLatin1String(qstrcmp(table, "incidents") == 0 ? "id" : "incident_id"), in));
        // The deleted incidents' outbox entries go in the same transaction, so a committed batch
        // leaves no kind-0 entry naming them.
        ok = ok && q.exec(QStringLiteral("delete from outbox where kind = 0 and item_id in %1").arg(in));
        if (!ok) {
            execText(db, QStringLiteral("rollback"), nullptr);
            return -1;
        }
        if (!commit())
            return -1;
        removed += int(ids.size());
    }
    // Server events are deleted in one pass without begin(): their outbox entries first, then the
    // events themselves.
    if (!q.exec(QStringLiteral("delete from outbox where kind = 2 and item_id in (select id from server_events where t < %1%2)")
                    .arg(t)
                    .arg(keep(2, "id")))
        || !q.exec(QStringLiteral("delete from server_events where t < %1%2").arg(t).arg(keep(2, "id"))))
        return -1;
    // numRowsAffected here refers to the server_events delete, the last query run.
    const int events = q.numRowsAffected();
    for (;;) {
        if (!begin())
            return -1;
        // Each batch holds up to 5000 samples (10 × 500). The outbox delete runs first, while the
        // samples it names still match the subquery.
        const QString batch = QStringLiteral("(select id from samples where t < %1%2 limit %3)")
                                  .arg(t)
                                  .arg(keep(1, "id"))
                                  .arg(incidentsPerTransaction * 10);
        if (!q.exec(QStringLiteral("delete from outbox where kind = 1 and item_id in %1").arg(batch))
            || !q.exec(QStringLiteral("delete from samples where id in %1").arg(batch))) {
            execText(db, QStringLiteral("rollback"), nullptr);
            return -1;
        }
        // n comes from the samples delete. The loop ends after committing the first batch that
        // removes nothing.
        const int n = q.numRowsAffected();
        if (!commit())
            return -1;
        if (n <= 0)
            break;
    }
    // When no incidents or events went, the orphan cleanup, the meta update and shrink are all
    // skipped.
    if (removed == 0 && events <= 0)
        return 0;
    if (!begin())
        return -1;
    // Sessions go before texts because the texts query keeps whatever the surviving sessions still
    // name. retained_since only moves forward: max keeps the later of the stored time and `t`.
    const bool ok =
        q.exec(QStringLiteral("delete from sessions where id not in (select session_id from incident_sessions)"
                              " and id not in (select session_id from incident_chain)"
                              " and id not in (select session_id from incident_heads)"
                              " and id not in (select head_session_id from incidents where head_session_id is not null)"))
        && q.exec(QStringLiteral("delete from statements where id not in (select statement_id from incident_statements)"
                                 " and id not in (select statement_id from incident_chain where statement_id is not null)"
                                 " and id not in (select head_statement_id from incidents where head_statement_id is not null)"))
        && q.exec(QStringLiteral(
            "delete from texts where id not in (select login_id from sessions where login_id is not null union"
            " select host_id from sessions where host_id is not null union select program_id from sessions where program_id is not null"
            " union select db_id from sessions where db_id is not null union select wait_type_id from incident_sessions where wait_type_id is not null"
            " union select wait_resource_id from incident_sessions where wait_resource_id is not null"
            " union select object_id from incident_sessions where object_id is not null"
            " union select cause_id from incident_sessions where cause_id is not null"
            " union select wait_type_id from incident_chain where wait_type_id is not null"
            " union select wait_resource_id from incident_chain where wait_resource_id is not null"
            " union select status_id from incident_chain where status_id is not null"
            " union select object_id from incident_chain where object_id is not null"
            " union select cause_id from incident_chain where cause_id is not null"
            " union select object_id from incidents where object_id is not null"
            " union select error_id from samples where error_id is not null)"))
        && (q.exec(QStringLiteral("insert into meta(key, value) values('retained_since', %1) on conflict(key) do update"
                                     " set value = max(value, excluded.value)")
                          .arg(t)));
    if (!ok) {
        execText(db, QStringLiteral("rollback"), nullptr);
        return -1;
    }
    if (!commit())
        return -1;
    shrink();
    // The events count can be -1 when the driver cannot report affected rows, so it is clamped to
    // 0.
    return removed + std::max(events, 0);
}

int HistoryRetention::trimToSize(qint64 maxBytes, qint64 *droppedUnsent)
{
    if (!m_db.isWritable() || maxBytes <= 0)
        return -1;
    QSqlDatabase db = m_db.database();
    int removed = 0;
    // At most four rounds; each round re-measures the file and stops once it fits.
    for (int round = 0; round < 4; ++round) {
        const qint64 pageSize = pragmaValue(db, "page_size");
        // Pages on the free list hold no data, so space that vacuum has not yet returned does not
        // count as used.
        const qint64 used = (pragmaValue(db, "page_count") - pragmaValue(db, "freelist_count")) * pageSize;
        if (pageSize <= 0 || used <= maxBytes)
            break;
        // The oldest share of the incidents and the servers' events (a deadlock keeps its
        // XML) that takes the file back under 95 % of the limit.
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("select (select count(*) from incidents) + (select count(*) from server_events)"))
            || !q.next())
            return -1;
        const qint64 count = q.value(0).toLongLong();
        if (count == 0)
            break;
        // Example: used 110 MB and a 100 MB limit give over = 110 − 95 = 15 MB. With count 1000,
        // cut = ceil(1000 × 15 / 110) = 137, bounded to between 1 and count.
        const qint64 over = used - maxBytes * 95 / 100;
        const qint64 cut = qBound<qint64>(1, (count * over + used - 1) / used, count);
        // Finds the time of the cut-th oldest item across incidents' last_t and events' t.
        // Removing everything before that time plus 1 ms removes at least cut items, and more when
        // times tie.
        if (!q.exec(QStringLiteral("select t from (select last_t as t from incidents union all select t from server_events)"
                                   " order by t limit 1 offset %1")
                        .arg(cut - 1))
            || !q.next())
            return -1;
        // keepUnsent is false, so the size limit takes precedence over the outbox; the unsent
        // items removed are added to *droppedUnsent.
        const int n = removeOlderThan(q.value(0).toLongLong() + 1, false, droppedUnsent);
        if (n < 0)
            return -1;
        removed += n;
    }
    shrink();
    return removed;
}

void HistoryRetention::shrink()
{
    QSqlDatabase db = m_db.database();
    // In SQLite an auto_vacuum value of 2 means incremental; any other mode returns here.
    if (pragmaValue(db, "auto_vacuum") != 2)
        return;
    // A few megabytes at a time: each step is a write of its own.
    QSqlQuery q(db);
    // Each step frees up to vacuumPages (2048) pages. The loop stops when the free list is empty,
    // when a step fails, or after 10000 steps.
    for (int i = 0; i < 10000 && pragmaValue(db, "freelist_count") > 0; ++i)
        if (!q.exec(QStringLiteral("pragma incremental_vacuum(%1)").arg(vacuumPages)))
            break;
}

QDateTime HistoryRetention::retainedSince() const
{
    // Returns an invalid time when the file is not open, the query fails or no value was ever
    // recorded.
    if (!m_db.isOpen())
        return {};
    QSqlQuery q(m_db.database());
    if (q.exec(QStringLiteral("select value from meta where key = 'retained_since'")) && q.next())
        return fromMs(q.value(0).toLongLong());
    return {};
}
