#include "waitresource.h"

#include <QRegularExpression>

namespace {

constexpr qint64 PfsInterval = 8088;
constexpr qint64 GamInterval = 511232;

bool toIds(const QStringList &parts, QVector<qint64> *ids)
{
    for (const QString &part : parts) {
        bool ok = false;
        const qint64 v = part.trimmed().toLongLong(&ok);
        if (!ok || v < 0)
            return false;
        ids->append(v);
    }
    return true;
}

WaitResource unsupported(WaitResource r)
{
    const QString text = r.text;
    r = WaitResource();
    r.kind = WaitResource::Unsupported;
    r.text = text;
    return r;
}

// "db:hobt (hash)" into `r`; false when it is not one.
bool parseKey(const QString &body, WaitResource *r)
{
    static const QRegularExpression key(QStringLiteral(R"(^(\d+):(\d+)\s*(?:\(([0-9a-fA-F]+)\))?$)"));
    const QRegularExpressionMatch m = key.match(body);
    if (!m.hasMatch())
        return false;
    r->databaseId = m.captured(1).toLongLong();
    r->hobtId = m.captured(2).toLongLong();
    r->detail = m.captured(3);
    return true;
}

} // namespace

WaitResource WaitResource::parse(const QString &input)
{
    WaitResource r;
    r.text = input.trimmed();
    QString body = r.text;
    static const QRegularExpression compile(QStringLiteral(R"(\s*\[+COMPILE\]+$)"),
                                            QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch c = compile.match(body);
    if (c.hasMatch()) {
        r.compile = true;
        body = body.left(c.capturedStart()).trimmed();
    }
    if (body.isEmpty() || body == QLatin1String("0:0:0"))
        return r;

    static const QRegularExpression prefixed(QStringLiteral(R"(^([A-Za-z]+)\s*:\s*(.*)$)"),
                                             QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch p = prefixed.match(body);
    if (!p.hasMatch()) {
        QVector<qint64> ids;
        if (!toIds(body.split(QLatin1Char(':')), &ids) || ids.size() != 3)
            return unsupported(r);
        r.kind = PageLatch;
        r.databaseId = ids[0];
        r.fileId = ids[1];
        r.pageId = ids[2];
        return r;
    }
    const QString prefix = p.captured(1).toUpper();
    const QString rest = p.captured(2).trimmed();
    QVector<qint64> ids;
    if (prefix == QLatin1String("KEY")) {
        r.kind = Key;
        return parseKey(rest, &r) ? r : unsupported(r);
    }
    if (prefix == QLatin1String("RID") || prefix == QLatin1String("PAGE")) {
        const bool rid = prefix == QLatin1String("RID");
        if (!toIds(rest.split(QLatin1Char(':')), &ids) || ids.size() != (rid ? 4 : 3))
            return unsupported(r);
        r.kind = rid ? Rid : Page;
        r.databaseId = ids[0];
        r.fileId = ids[1];
        r.pageId = ids[2];
        if (rid)
            r.slot = ids[3];
        return r;
    }
    if (prefix == QLatin1String("OBJECT") || prefix == QLatin1String("TAB")) {
        const bool tab = prefix == QLatin1String("TAB");
        if (!toIds(rest.split(QLatin1Char(':'), Qt::SkipEmptyParts), &ids) || ids.size() < 2 || ids.size() > 3)
            return unsupported(r);
        r.kind = tab ? Table : Object;
        r.databaseId = ids[0];
        r.objectId = ids[1];
        if (tab && ids.size() == 3)
            r.indexId = ids[2];
        return r;
    }
    if (prefix == QLatin1String("APPLICATION")) {
        static const QRegularExpression app(QStringLiteral(R"(^(\d+):(\d+):\[(.*)\]:\(([0-9a-fA-F]+)\)$)"));
        const QRegularExpressionMatch m = app.match(rest);
        if (!m.hasMatch())
            return unsupported(r);
        r.kind = Application;
        r.databaseId = m.captured(1).toLongLong();
        r.name = m.captured(3);
        r.detail = m.captured(4);
        return r;
    }
    if (prefix == QLatin1String("METADATA")) {
        static const QRegularExpression meta(QStringLiteral(R"(^database_id\s*=\s*(\d+)\s*(.*)$)"));
        const QRegularExpressionMatch m = meta.match(rest);
        if (!m.hasMatch())
            return unsupported(r);
        r.kind = Metadata;
        r.databaseId = m.captured(1).toLongLong();
        r.detail = m.captured(2).trimmed();
        return r;
    }
    if (prefix == QLatin1String("XACT")) {
        // Optimized locking: the transaction, then possibly the key the row lock waits on.
        static const QRegularExpression xact(QStringLiteral(R"(^(\d+):([\d:]+)(?:\s+KEY\s*:\s*(.+))?$)"),
                                             QRegularExpression::CaseInsensitiveOption);
        const QRegularExpressionMatch m = xact.match(rest);
        if (!m.hasMatch())
            return unsupported(r);
        r.kind = Xact;
        r.databaseId = m.captured(1).toLongLong();
        if (m.hasCaptured(3)) {
            WaitResource key;
            if (!parseKey(m.captured(3).trimmed(), &key) || key.databaseId != r.databaseId)
                return unsupported(r);
            r.hobtId = key.hobtId;
            r.detail = key.detail;
        }
        return r;
    }
    return unsupported(r);
}

WaitResource::AllocationMap WaitResource::allocationMap(qint64 page)
{
    if (page < 1)
        return NoMap;
    if (page == 1 || page % PfsInterval == 0)
        return Pfs;
    // The first interval starts GAM, SGAM at 2, 3; later ones at 0, 1 of the interval.
    if (page == 2)
        return Gam;
    if (page == 3)
        return Sgam;
    switch (page % GamInterval) {
    case 0: return Gam;
    case 1: return page > GamInterval ? Sgam : NoMap;
    case 6: return Dcm;
    case 7: return Bcm;
    default: return NoMap;
    }
}

QString WaitResource::mapName(AllocationMap map)
{
    switch (map) {
    case Pfs: return QStringLiteral("PFS");
    case Gam: return QStringLiteral("GAM");
    case Sgam: return QStringLiteral("SGAM");
    case Dcm: return QStringLiteral("DCM");
    case Bcm: return QStringLiteral("BCM");
    case NoMap: break;
    }
    return QString();
}

QString WaitResource::granularity() const
{
    switch (kind) {
    case Key: return QStringLiteral("键");
    case Rid: return QStringLiteral("行");
    case Page:
    case PageLatch: return QStringLiteral("页");
    case Object:
    case Table: return QStringLiteral("表");
    case Application: return QStringLiteral("应用程序锁");
    case Metadata: return QStringLiteral("元数据");
    case Xact: return QStringLiteral("事务");
    case None:
    case Unsupported: break;
    }
    return QString();
}

bool WaitResource::needsPageInfo() const
{
    if (kind == Rid || kind == Page)
        return true;
    return kind == PageLatch && allocationMap(pageId) == NoMap;
}
