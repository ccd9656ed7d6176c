#include "snapshot.h"

#include "causeline.h"
#include "enrichrows.h"
#include "resultset.h"
#include "waitresource.h"

#include <algorithm>

QStringList Snapshot::warnings() const
{
    QStringList texts;
    if (const QString rights = rightsWarning(context); !rights.isEmpty())
        texts << rights;
    if (context.waitsError)
        texts << QStringLiteral("等待信息读取失败：%1").arg(errorText(*context.waitsError));
    texts << enrichment.failures;
    for (const ObjectEscalation &e : escalations) {
        if (!e.failure.isEmpty()) {
            texts << QStringLiteral("锁升级读取失败：%1").arg(e.failure);
            break;
        }
    }
    if (!redoFailure.isEmpty())
        texts << QStringLiteral("重做延迟读取失败：%1").arg(redoFailure);
    if (!versionStore.failure.isEmpty())
        texts << QStringLiteral("版本存储读取失败：%1").arg(versionStore.failure);
    return texts;
}

QString Snapshot::summary(qint64 elapsedMs, int rows) const
{
    const QString when = QStringLiteral("%1 读取，用时 %2 秒")
                             .arg(readAt.toString(QStringLiteral("HH:mm:ss")),
                                  QString::number(double(elapsedMs) / 1000, 'f', 1));
    const int chains = forest.chainCount();
    if (chains == 0 && context.databaseScoped)
        return when + QStringLiteral("：数据库 %1 中没有阻塞（%2 个会话；别的数据库的会话在这个连接里不可见）")
                          .arg(context.database)
                          .arg(rows);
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

const SessionFacts *Snapshot::factsOf(int node) const
{
    if (node < 0 || node >= forest.nodes().size())
        return nullptr;
    const BlockingForest::Node &n = forest.node(node);
    return n.kind == BlockingForest::Kind::Session ? enrichment.session(n.spid, n.loginTime) : nullptr;
}

const LockedObject *Snapshot::objectOf(int node) const
{
    if (node < 0 || node >= forest.nodes().size())
        return nullptr;
    const BlockingForest::Node &n = forest.node(node);
    const LockedObject *object = n.wait ? enrichment.object(n.wait->resource) : nullptr;
    // An exchange or other non-lock wait names no object: no "unsupported" for it.
    if (object && !object->resolved() && object->database.isEmpty()
        && !n.wait->type.startsWith(QLatin1String("LCK_M_")))
        return nullptr;
    return object;
}

const ObjectEscalation *Snapshot::escalationOf(int node) const
{
    if (node < 0 || node >= forest.nodes().size())
        return nullptr;
    const BlockingForest::Node &n = forest.node(node);
    if (!n.wait)
        return nullptr;
    const WaitResource r = WaitResource::parse(n.wait->resource);
    if (r.kind != WaitResource::Object && r.kind != WaitResource::Table)
        return nullptr;
    const auto it = escalations.constFind({r.databaseId, r.objectId});
    return it == escalations.constEnd() ? nullptr : &*it;
}

QString Snapshot::objectText(int node) const
{
    const LockedObject *object = objectOf(node);
    if (!object)
        return QString();
    const ObjectEscalation *escalation = escalationOf(node);
    return escalation ? object->display() + QStringLiteral("；") + escalation->display() : object->display();
}

QString Snapshot::redoOf(int node) const
{
    const SessionFacts *facts = factsOf(node);
    if (!facts || forest.node(node).parent < 0 || !isRedoCommand(facts->command))
        return QString();
    const DatabaseFacts *database = enrichment.database(facts->databaseId);
    const auto lag = redoLags.constFind(facts->databaseId);
    return redoBlockedText(database ? database->name : QString(), lag == redoLags.constEnd() ? nullptr : &*lag,
                           redoFailure);
}

namespace {

// The tables victims wait on with a table lock, each once.
QVector<QPair<qint64, qint64>> lockedTables(const BlockingForest &forest)
{
    QVector<QPair<qint64, qint64>> tables;
    for (int n = 0; n < forest.nodes().size(); ++n) {
        const BlockingForest::Node &node = forest.node(n);
        // Schema locks are never the outcome of escalation.
        if (!node.wait || !forest.inChain(n) || !node.wait->type.startsWith(QLatin1String("LCK_M_"))
            || node.wait->type.startsWith(QLatin1String("LCK_M_SCH_")))
            continue;
        const WaitResource r = WaitResource::parse(node.wait->resource);
        if ((r.kind == WaitResource::Object || r.kind == WaitResource::Table) && r.databaseId > 0 && r.objectId > 0
            && !tables.contains(qMakePair(r.databaseId, r.objectId)))
            tables.append({r.databaseId, r.objectId});
    }
    return tables;
}

} // namespace

QString Snapshot::causeOf(int node) const
{
    if (node < 0 || node >= forest.nodes().size())
        return QString();
    const BlockingForest::Node &n = forest.node(node);
    if (n.kind != BlockingForest::Kind::Session)
        return QString();
    QVector<VictimWait> victims;
    for (const int child : n.children) {
        if (const auto &wait = forest.node(child).wait)
            victims.append({wait->type, wait->resource});
    }
    const SessionFacts *facts = factsOf(node);
    const DatabaseFacts *database = facts ? enrichment.database(facts->databaseId) : nullptr;
    const QString cause = causeLine(facts, database, enrichment.serverNow, victims);
    if (const std::optional<qint64> seconds = versionStore.heldBy(n.spid, n.loginTime))
        return withClause(cause, versionStoreClause(*seconds, versionStore.reservedKb));
    return cause;
}

Snapshot readSnapshot(Connection &cn, const ResultSet &qry, bool withWaits)
{
    Snapshot snapshot;
    snapshot.readAt = QDateTime::currentDateTime();
    const QVector<BlockingRow> rows = BlockingForest::rowsOf(qry);
    const bool blocking = std::any_of(rows.begin(), rows.end(),
                                      [](const BlockingRow &row) { return row.blocker != 0; });
    snapshot.context = readSessionContext(cn, withWaits && blocking);
    snapshot.forest = forestWithWaits(rows, snapshot.context);
    if (snapshot.context.waitsRead && snapshot.forest.chainCount() > 0) {
        QVector<EnrichTarget> targets;
        for (int n = 0; n < snapshot.forest.nodes().size(); ++n) {
            const BlockingForest::Node &node = snapshot.forest.node(n);
            if (node.kind == BlockingForest::Kind::Session && snapshot.forest.inChain(n))
                // Statements are read for the sessions that hold others up; a victim's is the
                // procedure's own.
                targets.append({node.spid, node.loginTime, node.wait ? node.wait->resource : QString(),
                                !node.children.isEmpty()});
        }
        // The procedure's rows name each session's database, which sys.databases may
        // hide from this login.
        QHash<qint64, QString> known;
        const int idColumn = qry.fieldIndex(QStringLiteral("数据库ID"));
        const int nameColumn = qry.fieldIndex(QStringLiteral("数据库名"));
        for (int r = 0; idColumn >= 0 && nameColumn >= 0 && r < qry.recordCount(); ++r) {
            const QString name = qry.value(r, nameColumn).toString().trimmed();
            if (!name.isEmpty() && !qry.value(r, idColumn).isNull())
                known.insert(qry.value(r, idColumn).toLongLong(), name);
        }
        snapshot.enrichment = readEnrichment(cn, targets, known);
        snapshot.versionStore = readVersionStore(cn);
        const QVector<QPair<qint64, qint64>> tables = lockedTables(snapshot.forest);
        QVector<qint64> redoDatabases;
        for (int n = 0; n < snapshot.forest.nodes().size(); ++n) {
            const SessionFacts *facts = snapshot.factsOf(n);
            if (facts && snapshot.forest.node(n).parent >= 0 && isRedoCommand(facts->command)
                && !redoDatabases.contains(facts->databaseId))
                redoDatabases.append(facts->databaseId);
        }
        if (const Outcome error = readRedoLags(cn, redoDatabases, &snapshot.redoLags))
            snapshot.redoFailure = failureReason(*error);
        if (const Outcome error = readEscalations(cn, tables, &snapshot.escalations)) {
            ObjectEscalation failed;
            failed.failure = failureReason(*error);
            for (const auto &table : tables)
                snapshot.escalations.insert(table, failed);
        }
    }
    return snapshot;
}
