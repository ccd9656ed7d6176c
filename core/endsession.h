#pragma once

#include "error.h"
#include "killaction.h"

#include <QString>
#include <QUuid>
#include <QVector>

class Connection;
class KillAudit;

// What came of ending a session or an orphaned transaction.
struct KillResult
{
    enum Kind {
        Ended,       // the server ended it: message "进程 N 已结束"
        RollingBack, // it is rolling back: message says how far
        Refused,     // the re-check found a reason not to send it; nothing was sent
        Failed,      // the re-check or the KILL failed: `error`, the server's own text
    };
    Kind kind = Failed;
    QString message;
    Outcome error;
    QString statement;  // the KILL sent; empty when none was
    Outcome auditError; // the audit line could not be written (the KILL went out)
};

// Reads the target again on the open connection `cn` and, only when it still is what
// the user confirmed — the same session (id and login time), a user session other than
// the tool's own, blocking at least one other session; for an orphan, its unit of work
// still open — sends killStatementFor(target), then asks for the rollback's progress.
// Every KILL sent is appended to `audit`.
[[nodiscard]] KillResult endSession(Connection &cn, const KillTarget &target, const KillAudit &audit);

// The units of work of the orphaned distributed transactions, as read now.
[[nodiscard]] Outcome readOrphanedUows(Connection &cn, QVector<QUuid> *uows);

// The text for a rollback progress message of the server (6109): "进程 61 正在回滚：
// 估计已完成 40%，约剩 12 秒"; the server's text when it cannot be read.
[[nodiscard]] QString rollbackProgressText(qint64 spid, const QString &serverText);
