#include "snapshot.h"

#include "resultset.h"

#include <algorithm>

QStringList Snapshot::warnings() const
{
    QStringList texts;
    if (const QString rights = rightsWarning(context); !rights.isEmpty())
        texts << rights;
    if (context.waitsError)
        texts << QStringLiteral("等待信息读取失败：%1").arg(errorText(*context.waitsError));
    return texts;
}

BlockingForest forestOf(const ResultSet &qry, const SessionContext &context)
{
    WaitTable waits;
    for (const WaitRow &row : context.waits)
        waits.add(row.spid, row.loginTime, {row.waitMs, row.type, row.resource, row.lastBatch});
    return BlockingForest::build(BlockingForest::rowsOf(qry), &waits);
}

Snapshot readSnapshot(Connection &cn, const ResultSet &qry, bool withWaits)
{
    Snapshot snapshot;
    snapshot.readAt = QDateTime::currentDateTime();
    const QVector<BlockingRow> rows = BlockingForest::rowsOf(qry);
    const bool blocking = std::any_of(rows.begin(), rows.end(),
                                      [](const BlockingRow &row) { return row.blocker != 0; });
    snapshot.context = readSessionContext(cn, withWaits && blocking);
    snapshot.forest = forestOf(qry, snapshot.context);
    return snapshot;
}
