#pragma once

#include "enrichment.h"
#include "versionstore.h"

#include <optional>

struct BlockingSample;

#include <QString>
#include <QVector>

// What the sessions a head holds up wait on, as the cause line needs it.
struct VictimWait
{
    QString type;     // lastwaittype
    QString resource; // waitresource
};

// Why a session holds others up, in one line of clauses joined by "；": idle with open
// transactions, the age of its oldest transaction, an implicit transaction, an isolation
// level other than read committed, a rollback in progress, and what its victims wait on
// when that is an application lock, a compile lock or a page latch. Empty when nothing is
// known. `now` is the server's clock at the read; `database` the session's database.
[[nodiscard]] QString causeLine(const SessionFacts *facts, const DatabaseFacts *database, const QDateTime &now,
                                const QVector<VictimWait> &victims);

// "未提交读", "已提交读", "可重复读", "可序列化", "快照"; "未指定" for 0, empty when unknown.
[[nodiscard]] QString isolationName(int level);

// The clause a head's cause gets when its session holds the server's oldest open
// transaction: "持有服务器上最早的未提交事务（库 ERP）" (without the database when unknown).
[[nodiscard]] QString oldestTransactionClause(const QString &database);
// Appends oldestTransactionClause() to the cause of the session `spid` that logged in at
// `loginTime` when it heads a chain of `sample` (blocks another and waits on no one).
void markOldestTransactionHead(BlockingSample *sample, qint64 spid, const QDateTime &loginTime,
                               const QString &database);

// The clause of a head whose transaction keeps row versions alive: "保留版本存储 120 秒，
// tempdb 版本存储 1800 MB" (without the space when unknown).
[[nodiscard]] QString versionStoreClause(qint64 seconds, std::optional<qint64> reservedKb);
// Appends versionStoreClause() to the cause of each head of `sample` whose session (by id
// and login time) holds the version store in `store`.
void markVersionStoreHeads(BlockingSample *sample, const VersionStore &store);
// `cause` with `clause` appended after "；" unless it holds it already.
[[nodiscard]] QString withClause(const QString &cause, const QString &clause);
