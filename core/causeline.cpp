#include "causeline.h"

#include "blockingforest.h"
#include "blockingsample.h"
#include "waitresource.h"

#include <QStringList>

#include <algorithm>

QString isolationName(int level)
{
    switch (level) {
    case 0: return QStringLiteral("未指定");
    case 1: return QStringLiteral("未提交读");
    case 2: return QStringLiteral("已提交读");
    case 3: return QStringLiteral("可重复读");
    case 4: return QStringLiteral("可序列化");
    case 5: return QStringLiteral("快照");
    default: return QString();
    }
}

QString causeLine(const SessionFacts *facts, const DatabaseFacts *database, const QDateTime &now,
                  const QVector<VictimWait> &victims)
{
    QStringList parts;
    if (facts) {
        const bool rollingBack = facts->command.contains(QLatin1String("ROLLBACK"), Qt::CaseInsensitive);
        if (rollingBack) {
            QString text = QStringLiteral("正在回滚：已完成 %1%").arg(qRound(facts->percentComplete));
            if (facts->msLeft > 0)
                text += QStringLiteral("，约剩 %1").arg(readableWait(facts->msLeft));
            parts << text;
        } else if (facts->status.compare(QLatin1String("sleeping"), Qt::CaseInsensitive) == 0
                   && facts->openTransactions > 0) {
            QString text = QStringLiteral("空闲");
            if (facts->lastRequestEnd.isValid() && now.isValid() && now >= facts->lastRequestEnd)
                text += QStringLiteral(" %1").arg(readableWait(facts->lastRequestEnd.msecsTo(now)));
            parts << text + QStringLiteral("，%1 个未提交的事务").arg(facts->openTransactions);
        }
        if (facts->transactionBegin.isValid() && now.isValid() && now >= facts->transactionBegin)
            parts << QStringLiteral("最早的事务已开始 %1").arg(readableWait(facts->transactionBegin.msecsTo(now)));
        if (facts->implicitTransaction)
            parts << QStringLiteral("隐式事务");
        if (facts->isolation > 2 || facts->isolation == 1) {
            QString text = QStringLiteral("隔离级别：%1").arg(isolationName(facts->isolation));
            if (database && database->readCommittedSnapshot)
                text += QStringLiteral("（该库已启用读已提交快照）");
            parts << text;
        }
    }
    QStringList held;
    for (const VictimWait &v : victims) {
        const WaitResource r = WaitResource::parse(v.resource);
        QString text;
        if (r.kind == WaitResource::Application)
            text = QStringLiteral("持有应用程序锁 [%1]").arg(r.name);
        else if (r.compile)
            text = QStringLiteral("持有编译锁");
        else if (r.kind == WaitResource::PageLatch || v.type.startsWith(QLatin1String("PAGELATCH")))
            text = QStringLiteral("持有页闩锁 %1").arg(
                (WaitResource::mapName(WaitResource::allocationMap(r.pageId)) + QLatin1Char(' ')
                 + (r.pageId >= 0 ? QStringLiteral("%1:%2:%3").arg(r.databaseId).arg(r.fileId).arg(r.pageId) : r.text))
                    .trimmed());
        if (!text.isEmpty() && !held.contains(text))
            held << text;
    }
    parts << held;
    return parts.join(QStringLiteral("；"));
}

QString oldestTransactionClause(const QString &database)
{
    const QString clause = QStringLiteral("持有服务器上最早的未提交事务");
    return database.isEmpty() ? clause : clause + QStringLiteral("（库 %1）").arg(database);
}

void markOldestTransactionHead(BlockingSample *sample, qint64 spid, const QDateTime &loginTime,
                               const QString &database)
{
    const bool blocks = std::any_of(sample->sessions.cbegin(), sample->sessions.cend(),
                                    [spid](const SampledSession &s) { return s.isBlocked() && s.blocker == spid; });
    if (!blocks || !loginTime.isValid())
        return;
    for (SampledSession &s : sample->sessions) {
        if (s.spid != spid || s.isBlocked() || !s.loginTime.isValid()
            || s.loginTime.toMSecsSinceEpoch() != loginTime.toMSecsSinceEpoch())
            continue;
        const QString clause = oldestTransactionClause(database);
        if (!s.cause.contains(clause))
            s.cause = s.cause.isEmpty() ? clause : s.cause + QStringLiteral("；") + clause;
    }
}

QString versionStoreClause(qint64 seconds, std::optional<qint64> reservedKb)
{
    QString text = QStringLiteral("保留版本存储 %1 秒").arg(seconds);
    if (reservedKb) {
        const double mb = double(*reservedKb) / 1024;
        text += QStringLiteral("，tempdb 版本存储 %1 MB").arg(QString::number(mb, 'f', mb < 10 ? 1 : 0));
    }
    return text;
}

void markVersionStoreHeads(BlockingSample *sample, const VersionStore &store)
{
    if (store.holders.isEmpty())
        return;
    for (SampledSession &s : sample->sessions) {
        if (s.isBlocked())
            continue;
        const std::optional<qint64> seconds = store.heldBy(s.spid, s.loginTime);
        const qint64 spid = s.spid;
        if (seconds && std::any_of(sample->sessions.cbegin(), sample->sessions.cend(), [spid](const SampledSession &v) {
                return v.isBlocked() && v.blocker == spid;
            }))
            s.cause = withClause(s.cause, versionStoreClause(*seconds, store.reservedKb));
    }
}

QString withClause(const QString &cause, const QString &clause)
{
    if (clause.isEmpty() || cause.contains(clause))
        return cause;
    return cause.isEmpty() ? clause : cause + QStringLiteral("；") + clause;
}
