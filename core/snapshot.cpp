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

QString Snapshot::summary(qint64 elapsedMs, int rows) const
{
    const QString when = QStringLiteral("%1 读取，用时 %2 秒")
                             .arg(readAt.toString(QStringLiteral("HH:mm:ss")),
                                  QString::number(double(elapsedMs) / 1000, 'f', 1));
    const int chains = forest.chainCount();
    if (chains == 0)
        return when + QStringLiteral("：没有阻塞（%1 个会话）").arg(rows);
    return when + QStringLiteral("：%1 条阻塞链，%2 个进程被阻塞").arg(chains).arg(forest.blockedCount());
}

namespace {

BlockingForest forestWithWaits(const QVector<BlockingRow> &rows, const SessionContext &context)
{
    WaitTable waits;
    for (const WaitRow &row : context.waits)
        waits.add(row.spid, row.loginTime, {row.waitMs, row.type, row.resource, row.lastBatch});
    return BlockingForest::build(rows, &waits);
}

} // namespace

Snapshot readSnapshot(Connection &cn, const ResultSet &qry, bool withWaits)
{
    Snapshot snapshot;
    snapshot.readAt = QDateTime::currentDateTime();
    const QVector<BlockingRow> rows = BlockingForest::rowsOf(qry);
    const bool blocking = std::any_of(rows.begin(), rows.end(),
                                      [](const BlockingRow &row) { return row.blocker != 0; });
    snapshot.context = readSessionContext(cn, withWaits && blocking);
    snapshot.forest = forestWithWaits(rows, snapshot.context);
    return snapshot;
}
