#pragma once

#include "enrichment.h"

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
