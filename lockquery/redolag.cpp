#include "redolag.h"

#include "redolagsql.h"
#include "resultset.h"

#include <QStringList>

bool isRedoCommand(const QString &command)
{
    return command.trimmed().compare(QLatin1String("DB STARTUP"), Qt::CaseInsensitive) == 0;
}

QString redoBlockedText(const QString &database, const RedoLag *lag, const QString &failure)
{
    QStringList parts;
    if (!database.isEmpty())
        parts << QStringLiteral("库 %1").arg(database);
    if (lag && lag->seconds)
        parts << QStringLiteral("落后 %1 秒").arg(*lag->seconds);
    if (lag && lag->queueKb) {
        const double mb = double(*lag->queueKb) / 1024;
        parts << QStringLiteral("重做队列 %1 MB").arg(QString::number(mb, 'f', mb < 10 ? 1 : 0));
    }
    if (!failure.isEmpty())
        parts << QStringLiteral("延迟未能读取：%1").arg(failure);
    const QString text = QStringLiteral("重做线程被阻塞");
    return parts.isEmpty() ? text : text + QStringLiteral("（%1）").arg(parts.join(QStringLiteral("，")));
}

Outcome readRedoLags(Connection &cn, const QVector<qint64> &databaseIds, QHash<qint64, RedoLag> *lags)
{
    lags->clear();
    if (databaseIds.isEmpty())
        return std::nullopt;
    ResultSet set(&cn);
    set.setCommandText(Sql::RedoLag::readBatch(databaseIds));
    if (Outcome error = set.open())
        return error;
    QVector<int> at;
    for (const QString &name : Sql::RedoLag::columns())
        at << set.fieldIndex(name);
    if (at.contains(-1))
        return Error{QString(), QStringLiteral("重做延迟的读取结果缺少列"), 0};
    for (int r = 0; r < set.recordCount(); ++r) {
        RedoLag lag;
        if (!set.value(r, at[1]).isNull())
            lag.queueKb = set.value(r, at[1]).toLongLong();
        if (!set.value(r, at[2]).isNull())
            lag.seconds = qMax<qint64>(0, set.value(r, at[2]).toLongLong());
        lags->insert(set.value(r, at[0]).toLongLong(), lag);
    }
    return std::nullopt;
}
