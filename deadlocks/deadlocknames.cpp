/*
 * Fills in object and index names for deadlock resources whose XML left objectname empty, using
 * one batch query over the connection. It first gathers the distinct lookup keys per database
 * across all deadlocks, then runs Sql::Enrich::namesBatch once. The returned rows are indexed by a
 * "db/kind/id" text key, and a second walk over the resources copies each match in or records why
 * there is none. Both walks use wantsName and keyOf, so the key built when asking and the key
 * rebuilt from the rows must agree.
 */
#include "deadlocknames.h"

#include "connection.h"
#include "dbsession.h"
#include "enrichsql.h"

#include <QHash>

namespace {

bool wantsName(const DeadlockResource &r)
{
    // The same test filters both passes: a resource qualifies only with no name yet, a positive
    // database id and at least one positive id.
    return r.objectName.isEmpty() && r.databaseId > 0 && (r.hobtId > 0 || r.objectId > 0);
}

Sql::Enrich::Key keyOf(const DeadlockResource &r)
{
    // An object id is preferred over a hobt id. With keyText, database 5 and object 1234 become
    // "5/O/1234".
    return r.objectId > 0 ? Sql::Enrich::Key{'O', r.objectId, -1} : Sql::Enrich::Key{'H', r.hobtId, 0};
}

QString keyText(qint64 db, char kind, qint64 id1)
{
    return QStringLiteral("%1/%2/%3").arg(db).arg(QLatin1Char(kind)).arg(id1);
}

} // namespace

void nameDeadlockObjects(Connection &connection, QVector<Deadlock> *deadlocks)
{
    QMap<qint64, QVector<Sql::Enrich::Key>> keys;
    QSet<QString> asked;
    for (const Deadlock &d : std::as_const(*deadlocks))
        for (const DeadlockResource &r : d.resources)
            if (wantsName(r)) {
                const Sql::Enrich::Key k = keyOf(r);
                // The text key removes duplicates across deadlocks, so an object that appears in
                // many deadlocks is asked for once.
                if (!asked.contains(keyText(r.databaseId, k.kind, k.id1))) {
                    asked.insert(keyText(r.databaseId, k.kind, k.id1));
                    keys[r.databaseId] << k;
                }
            }
    // When no resource needs a name, no query runs and nothing changes.
    if (keys.isEmpty())
        return;
    QHash<QString, QPair<QString, QString>> names; // key -> object, index
    QHash<qint64, QString> failures;                // database -> reason
    QString failure;
    QVector<RowData> results;
    DbSession *session = connection.session();
    if (!session) {
        failure = QStringLiteral("未连接，无法查名称");
    } else if (const Outcome error = session->runAll(Sql::Enrich::namesBatch(keys), &results)) {
        failure = QStringLiteral("查名称失败：%1").arg(errorText(*error));
    } else {
        for (const RowData &r : std::as_const(results)) {
            const int n = r.fields.size();
            // Result sets with fewer than four columns hold no name rows. An "E" row needs columns
            // 1 and 3, and a name row needs nine columns.
            if (n < 4)
                continue;
            for (int row = 0; row < r.rowCount; ++row) {
                const auto at = [&](int c) { return r.cells[row * n + c]; };
                const QString kind = at(0).toString().trimmed();
                // An "E" row reports a per-database error: column 1 is the database id and column
                // 3 is the message.
                if (kind == QLatin1String("E")) {
                    failures.insert(at(1).toLongLong(), QStringLiteral("无法查名称：%1").arg(at(3).toString()));
                    continue;
                }
                if (n < 9 || at(4).isNull())
                    continue;
                // Columns 7, 3 and 4 form the dotted object name and column 5 is the index. The
                // key is rebuilt from column 8 as the database, the kind's first letter ('H' when
                // blank) and column 1 as the id.
                const QString object = QStringLiteral("%1.%2.%3").arg(at(7).toString(), at(3).toString(), at(4).toString());
                names.insert(keyText(at(8).toLongLong(), kind.isEmpty() ? 'H' : kind.at(0).toLatin1(), at(1).toLongLong()),
                             {object, at(5).toString()});
            }
        }
    }
    for (Deadlock &d : *deadlocks)
        for (DeadlockResource &r : d.resources) {
            if (!wantsName(r))
                continue;
            const Sql::Enrich::Key k = keyOf(r);
            const auto it = names.constFind(keyText(r.databaseId, k.kind, k.id1));
            if (it != names.constEnd()) {
                r.objectName = it->first;
                // An index name the XML already gave is kept.
                if (r.indexName.isEmpty())
                    r.indexName = it->second;
            } else {
                // The reasons are tried in order: a failure of the whole batch, then that
                // database's error, then the default text.
                r.nameReason = !failure.isEmpty() ? failure
                               : failures.value(r.databaseId, QStringLiteral("服务器上已没有此对象"));
            }
        }
}
