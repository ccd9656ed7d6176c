#include "enrichnames.h"

#include "enrichrows.h"

#include <QRegularExpression>

namespace {

QString shortTempName(const QString &name)
{
    static const QRegularExpression temp(QStringLiteral("^(#[^#].*?)_{3,}[0-9A-Fa-f]{12}$"));
    const QRegularExpressionMatch m = temp.match(name);
    return m.hasMatch() ? m.captured(1) : name;
}

} // namespace

NameKey nameKey(char kind, qint64 id1, qint64 id2)
{
    return QStringLiteral("%1|%2|%3").arg(QLatin1Char(kind)).arg(id1).arg(id2);
}

std::optional<Sql::Enrich::Key> nameKeyOf(const WaitResource &r)
{
    switch (r.kind) {
    case WaitResource::Key: return Sql::Enrich::Key{'H', r.hobtId, 0};
    case WaitResource::Xact:
        if (r.hobtId >= 0)
            return Sql::Enrich::Key{'H', r.hobtId, 0};
        return std::nullopt;
    case WaitResource::Object:
    case WaitResource::Table: return Sql::Enrich::Key{'O', r.objectId, r.indexId};
    case WaitResource::Rid:
    case WaitResource::Page: return Sql::Enrich::Key{'P', r.fileId, r.pageId};
    case WaitResource::PageLatch:
        if (r.needsPageInfo())
            return Sql::Enrich::Key{'P', r.fileId, r.pageId};
        return std::nullopt;
    default: return std::nullopt;
    }
}

QHash<qint64, QHash<NameKey, NamedObject>> readNames(Connection &cn, const QMap<qint64, QVector<Sql::Enrich::Key>> &keys,
                                                     int *batches, QHash<qint64, QString> *failures)
{
    QHash<qint64, QHash<NameKey, NamedObject>> names;
    if (keys.isEmpty())
        return names;
    const auto markAll = [&](qint64 db, const QString &reason) {
        failures->insert(db, reason);
        QHash<NameKey, NamedObject> &marked = names[db];
        marked.clear();
        for (const Sql::Enrich::Key &k : keys.value(db))
            marked.insert(nameKey(k.kind, k.id1, k.id2), NamedObject{QString(), QString(), QString(), QString(), reason});
    };
    QVector<RowData> results;
    if (Outcome error = runResults(cn, Sql::Enrich::namesBatch(keys), &results, batches)) {
        for (auto it = keys.cbegin(); it != keys.cend(); ++it)
            markAll(it.key(), failureReason(*error));
        return names;
    }
    for (const RowData &data : std::as_const(results)) {
        const EnrichRows rows(data);
        for (int r = 0; r < rows.count(); ++r) {
            const QString kind = rows.text(r, "kind");
            if (kind == QLatin1String("E")) {
                const qint64 db = rows.number(r, "id1");
                if (!failures->contains(db))
                    markAll(db, failureReason(Error{QString(), rows.text(r, "object_name"), int(rows.number(r, "id2"))}));
                continue;
            }
            const qint64 db = rows.number(r, "database_id");
            if (failures->contains(db))
                continue;
            NamedObject n;
            n.database = rows.text(r, "database_name");
            n.schema = rows.text(r, "schema_name");
            n.object = shortTempName(rows.text(r, "object_name"));
            n.index = rows.text(r, "index_name");
            if (!rows.value(r, "page_error").isNull())
                n.unresolved = QStringLiteral("页已释放");
            else if (n.object.isEmpty())
                n.unresolved = QStringLiteral("无权限或对象已删除");
            names[db].insert(nameKey(kind.isEmpty() ? ' ' : char(kind.at(0).toLatin1()), rows.number(r, "id1"),
                                   rows.number(r, "id2")),
                             n);
        }
    }
    return names;
}
