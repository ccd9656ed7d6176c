/*
 * Reads lock escalation for a set of tables in one batch and renders each table's result.
 * readEscalations runs the batch from Sql::Escalation, finds its columns by name and stores one
 * ObjectEscalation per (database id, object id). display() then shows either the failure or the
 * counts.
 */
#include "escalation.h"

#include "enrichment.h"
#include "enrichrows.h"
#include "escalationsql.h"
#include "resultset.h"

QString ObjectEscalation::display() const
{
    if (!failure.isEmpty())
        return QStringLiteral("表锁升级：%1").arg(failure);
    QString text = QStringLiteral("表锁升级 %1 次").arg(promotions);
    QStringList notes;
    if (attempts > promotions)
        notes << QStringLiteral("尝试 %1 次").arg(attempts);
    if (!mode.isEmpty())
        notes << QStringLiteral("LOCK_ESCALATION = %1").arg(mode);
    if (!notes.isEmpty())
        text += QStringLiteral("（%1）").arg(notes.join(QStringLiteral("，")));
    return text;
}

Outcome readEscalations(Connection &cn, const QVector<QPair<qint64, qint64>> &objects, Escalations *out)
{
    // Cleared first, so every error return leaves `out` empty.
    out->clear();
    if (objects.isEmpty())
        return std::nullopt;
    ResultSet set(&cn);
    set.setCommandText(Sql::Escalation::readBatch(objects));
    if (Outcome error = set.open())
        return error;
    // Positions follow columns(), so v(0) is database_id and v(6) is error_message.
    QVector<int> at;
    for (const QString &name : Sql::Escalation::columns())
        at << set.fieldIndex(name);
    if (at.contains(-1))
        return Error{QString(), QStringLiteral("锁升级的读取结果缺少列"), 0};
    for (int r = 0; r < set.recordCount(); ++r) {
        const auto v = [&](int i) -> const QVariant & { return set.value(r, at[i]); };
        ObjectEscalation e;
        e.attempts = v(2).toLongLong();
        e.promotions = v(3).toLongLong();
        e.mode = v(4).toString().trimmed();
        // A non-null error_number marks a failed read; counts read before the failure stay in the
        // entry, but display() shows only the failure.
        if (!v(5).isNull())
            e.failure = failureReason(Error{QString(), v(6).toString(), v(5).toInt()});
        out->insert({v(0).toLongLong(), v(1).toLongLong()}, e);
    }
    return std::nullopt;
}
