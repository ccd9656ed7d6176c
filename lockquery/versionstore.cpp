#include "versionstore.h"

#include "enrichment.h"
#include "enrichrows.h"
#include "resultset.h"
#include "versionstoresql.h"

std::optional<qint64> VersionStore::heldBy(qint64 spid, const QDateTime &loginTime) const
{
    if (!loginTime.isValid())
        return std::nullopt;
    const auto it = holders.constFind({spid, loginTime.toMSecsSinceEpoch()});
    return it == holders.constEnd() ? std::nullopt : std::optional<qint64>(*it);
}

std::optional<VersionStore::Holder> VersionStore::longest() const
{
    std::optional<Holder> best;
    for (auto it = holders.constBegin(); it != holders.constEnd(); ++it) {
        if (!best || it.value() > best->seconds
            || (it.value() == best->seconds && it.key().first < best->sessionId))
            best = Holder{it.key().first, QDateTime::fromMSecsSinceEpoch(it.key().second), it.value()};
    }
    return best;
}

Outcome readVersionStore(Connection &cn, VersionStore *store)
{
    *store = VersionStore();
    store->attempted = true;
    ResultSet set(&cn);
    set.setCommandText(Sql::VersionStore::readBatch());
    if (Outcome error = set.open())
        return error;
    QVector<int> at;
    for (const QString &name : Sql::VersionStore::columns())
        at << set.fieldIndex(name);
    if (at.contains(-1))
        return Error{QString(), QStringLiteral("版本存储的读取结果缺少列"), 0};
    for (int r = 0; r < set.recordCount(); ++r) {
        const auto v = [&](int i) -> const QVariant & { return set.value(r, at[i]); };
        const QString kind = v(0).toString();
        if (kind == QLatin1String("S")) {
            if (!v(4).isNull())
                store->reservedKb = v(4).toLongLong();
        } else if (kind == QLatin1String("T") && v(2).toDateTime().isValid()) {
            const QPair<qint64, qint64> key{v(1).toLongLong(), v(2).toDateTime().toMSecsSinceEpoch()};
            store->holders.insert(key, qMax(store->holders.value(key), qMax<qint64>(0, v(3).toLongLong())));
        }
    }
    return std::nullopt;
}

VersionStore readVersionStore(Connection &cn)
{
    VersionStore store;
    if (const Outcome error = readVersionStore(cn, &store)) {
        store = VersionStore();
        store.attempted = true;
        store.failure = failureReason(*error);
    }
    return store;
}
