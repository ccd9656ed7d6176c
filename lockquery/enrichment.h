#pragma once

#include "error.h"
#include "waitresource.h"

#include <QDateTime>
#include <QHash>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVector>

class Connection;

// What a wait resource names, or why it names nothing.
struct LockedObject
{
    QString database;
    QString schema;
    QString name;  // a temporary table as #name
    QString index;
    QString granularity; // 键, 行, 页, 表, 应用程序锁, 元数据, 事务
    QString detail;      // an application lock's name, an allocation map and its page
    QString unresolved;  // the reason, when nothing could be named

    [[nodiscard]] bool resolved() const { return unresolved.isEmpty(); }
    // "ERP.dbo.订单 (PK_订单) 键", "人事 应用程序锁 [月结]", "tempdb PFS 页 1:1",
    // "ERP 页 1:888：页已释放".
    [[nodiscard]] QString display() const;
};

struct SessionFacts
{
    qint64 spid = 0;
    QDateTime loginTime;
    QString status;
    int openTransactions = 0;
    int isolation = -1; // transaction_isolation_level; -1 unknown
    bool userProcess = true;
    qint64 databaseId = 0;
    QDateTime lastRequestEnd;
    QDateTime transactionBegin;
    bool implicitTransaction = false;
    QString command;          // of the running request; empty when idle
    double percentComplete = 0;
    qint64 msLeft = 0;        // estimated_completion_time
    QString currentStatement; // of the running request
    QString statementFull;    // the input buffer, or the last batch's text
};

struct DatabaseFacts
{
    qint64 id = 0;
    QString name;
    QString state; // state_desc
    QString collation;
    bool readCommittedSnapshot = false;
};

// What the enrichment reads learnt: the server's version and clock, the sessions'
// facts by id and login time, the databases, and what each wait resource names.
struct Enrichment
{
    bool attempted = false;
    int majorVersion = 0; // 0: unknown
    QDateTime serverNow;  // the server's wall clock when the facts were read
    QHash<QPair<qint64, qint64>, SessionFacts> sessions;
    QHash<qint64, DatabaseFacts> databases;
    QHash<QString, LockedObject> objects; // by the trimmed wait resource text
    QStringList failures; // what could not be read, for the strip and --json warnings
    int batches = 0;      // statements sent

    [[nodiscard]] const SessionFacts *session(qint64 spid, const QDateTime &loginTime) const;
    [[nodiscard]] const LockedObject *object(const QString &waitResource) const;
    [[nodiscard]] const DatabaseFacts *database(qint64 id) const;
};

struct EnrichTarget
{
    qint64 spid = 0;
    QDateTime loginTime;
    QString waitResource;
    bool withStatement = true; // read its whole and current statement too
};

// Reads facts for `targets` and names their wait resources on the open connection `cn`:
// one facts batch, then one names batch for every online database that has resources to
// name. Never fails as a whole: a read that fails marks what it would have named.
// `knownDatabases` (id -> name, from the procedure's rows) names a database that
// sys.databases does not show this login.
[[nodiscard]] Enrichment readEnrichment(Connection &cn, const QVector<EnrichTarget> &targets,
                                        const QHash<qint64, QString> &knownDatabases = {});

// One session's locks grouped by database, object and mode.
struct LockGroup
{
    QString database;
    QString object; // named as LockedObject::display() names objects, or the type
    QString resourceType;
    QString mode;
    QString status;
    int count = 0;
};
struct SessionLocks
{
    Outcome error;
    QVector<LockGroup> groups;
    int rowsRead = 0;
    bool cut = false; // more locks than the cap
};
constexpr int SessionLockCap = 1000;
// `databaseNames` names the databases known already (locks on a database itself need no
// lookup to be named).
[[nodiscard]] SessionLocks readSessionLocks(Connection &cn, qint64 spid, int majorVersion,
                                           const QHash<qint64, QString> &databaseNames = {});
