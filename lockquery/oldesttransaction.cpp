/*
 * Reads the oldest open user transaction through the guarded batch of Sql::OldestTransaction. It
 * copies the first row into an OldestTransaction, with columns found by the names in columns().
 */
#include "oldesttransaction.h"

#include "oldesttransactionsql.h"
#include "resultset.h"

Outcome readOldestTransaction(Connection &cn, std::optional<OldestTransaction> *oldest)
{
    oldest->reset();
    ResultSet set(&cn);
    set.setCommandText(Sql::OldestTransaction::readBatch());
    if (Outcome error = set.open())
        return error;
    QVector<int> at;
    for (const QString &name : Sql::OldestTransaction::columns())
        at << set.fieldIndex(name);
    if (at.contains(-1))
        return Error{QString(), QStringLiteral("最早事务的读取结果缺少列"), 0};
    // No row means no open transaction: success, with `oldest` left empty.
    if (set.recordCount() == 0)
        return std::nullopt;
    const auto v = [&](int i) -> const QVariant & { return set.value(0, at[i]); };
    OldestTransaction t;
    t.sessionId = v(0).toLongLong();
    t.loginTime = v(1).toDateTime();
    t.login = v(2).toString().trimmed();
    t.database = v(3).toString();
    t.begin = v(4).toDateTime();
    // Clamped so that a negative server difference becomes 0.
    t.ageMs = qMax<qint64>(0, v(5).toLongLong());
    *oldest = t;
    return std::nullopt;
}
