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
    QString statement;  // the KILL sent (or possibly sent); empty when none was
    Outcome auditError; // the audit line could not be written (the KILL went out)
};

// Ends `target` on the open connection `cn` when it still is what the user confirmed:
// the same session (id and login time, read from the process table), a user session
// other than the tool's own, blocking at least one other session; for an orphan, its
// unit of work still holding locks. The audit file is opened first: when it cannot be,
// nothing is sent. The re-check and the KILL travel in one batch; then the rollback's
// progress is asked for (WITH STATUSONLY). Every KILL sent is appended to `audit`.
[[nodiscard]] KillResult endSession(Connection &cn, const KillTarget &target, KillAudit &audit);

// The units of work of the orphaned distributed transactions, as read now.
[[nodiscard]] Outcome readOrphanedUows(Connection &cn, QVector<QUuid> *uows);

// The text for a rollback progress message of the server (6109 for a session, 6119 for
// a unit of work): "进程 61 正在回滚：估计已完成 40%，约剩 12 秒"; the server's text when
// it cannot be read. `name` is "进程 61" or "工作单元 … 的分布式事务".
[[nodiscard]] QString rollbackProgressText(const QString &name, const QString &serverText);
