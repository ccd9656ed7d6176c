#include "endsession.h"

#include "connection.h"
#include "killaudit.h"
#include "resultset.h"
#include "sqltext.h"

#include <QRegularExpression>

namespace {

// Server message numbers the outcome depends on.
constexpr int rollbackInProgress = 6109;
constexpr int notActive = 6106;
constexpr int notRollingBack = 6120;

const Error *findNotice(const QVector<Error> &notices, int number)
{
    for (const Error &e : notices) {
        if (e.number == number)
            return &e;
    }
    return nullptr;
}

QString dateTimeText(const QDateTime &time)
{
    return time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

KillResult refused(const QString &message)
{
    KillResult result;
    result.kind = KillResult::Refused;
    result.message = message;
    return result;
}

struct Recheck
{
    QString host;
    QString program;
};

// The refusal for a session that is no longer what the user confirmed, empty when it
// still is; `facts` gets its host and program as read now.
std::optional<KillResult> recheckSession(Connection &cn, const KillTarget &target, Recheck *facts)
{
    ResultSet set(&cn);
    set.setCommandText(Sql::sessionRecheckQuery(target.spid));
    if (Outcome error = set.open()) {
        KillResult result;
        result.error = error;
        return result;
    }
    QVector<int> at;
    for (const QString &name : Sql::sessionRecheckColumns())
        at << set.fieldIndex(name);
    if (at.contains(-1)) {
        KillResult result;
        result.error = Error{QString(), QStringLiteral("会话复查的结果缺少列"), 0};
        return result;
    }
    const qint64 n = target.spid;
    if (set.recordCount() == 0)
        return refused(QStringLiteral("进程 %1 已结束，未发送 KILL。").arg(n));
    const QDateTime loginTime = set.value(0, at[1]).toDateTime();
    if (loginTime != target.loginTime)
        return refused(QStringLiteral("进程 %1 已是另一个会话（登录时间 %2，列表中为 %3）：编号已被重用，未发送 KILL。")
                           .arg(n)
                           .arg(dateTimeText(loginTime), dateTimeText(target.loginTime)));
    if (set.value(0, at[7]).toLongLong() == n)
        return refused(QStringLiteral("进程 %1 是本工具自己的会话，未发送 KILL。").arg(n));
    if (set.value(0, at[2]).toLongLong() == 0)
        return refused(QStringLiteral("进程 %1 不是用户会话，未发送 KILL。").arg(n));
    if (set.value(0, at[6]).toLongLong() == 0)
        return refused(QStringLiteral("进程 %1 已不再阻塞其他进程，未发送 KILL。").arg(n));
    facts->host = set.value(0, at[3]).toString().trimmed();
    facts->program = set.value(0, at[4]).toString().trimmed();
    return std::nullopt;
}

} // namespace

QString rollbackProgressText(qint64 spid, const QString &serverText)
{
    static const QRegularExpression numbers(QStringLiteral(R"((\d+)\s*%\D+(\d+))"));
    const QRegularExpressionMatch m = numbers.match(serverText);
    if (!m.hasMatch())
        return serverText;
    return QStringLiteral("进程 %1 正在回滚：估计已完成 %2%，约剩 %3 秒").arg(spid).arg(m.captured(1), m.captured(2));
}

Outcome readOrphanedUows(Connection &cn, QVector<QUuid> *uows)
{
    uows->clear();
    ResultSet set(&cn);
    set.setCommandText(Sql::orphanedUowQuery());
    if (Outcome error = set.open())
        return error;
    for (int r = 0; r < set.recordCount(); ++r) {
        const QUuid uow(set.value(r, 0).toString().trimmed());
        if (!uow.isNull() && !uows->contains(uow))
            uows->append(uow);
    }
    return std::nullopt;
}

KillResult endSession(Connection &cn, const KillTarget &target, const KillAudit &audit)
{
    Recheck facts;
    if (target.isOrphan()) {
        if (target.uow.isNull())
            return refused(QStringLiteral("没有工作单元（UOW），未发送 KILL。"));
        QVector<QUuid> open;
        if (Outcome error = readOrphanedUows(cn, &open)) {
            KillResult result;
            result.error = error;
            return result;
        }
        if (!open.contains(target.uow))
            return refused(QStringLiteral("工作单元 %1 的分布式事务已结束，未发送 KILL。")
                               .arg(target.uow.toString(QUuid::WithoutBraces).toUpper()));
    } else if (std::optional<KillResult> refusal = recheckSession(cn, target, &facts)) {
        return *refusal;
    }

    KillResult result;
    result.statement = killStatementFor(target);
    QVector<Error> notices;
    result.error = cn.execute(result.statement, &notices);
    const QString name = target.isOrphan() ? QStringLiteral("工作单元 %1 的分布式事务").arg(target.uow.toString(QUuid::WithoutBraces).toUpper())
                                           : QStringLiteral("进程 %1").arg(target.spid);
    QString answer;
    if (result.error) {
        result.kind = KillResult::Failed;
        answer = QStringLiteral("%1 %2").arg(result.error->number).arg(result.error->message);
    } else if (const Error *progress = findNotice(notices, rollbackInProgress)) {
        result.kind = KillResult::RollingBack;
        result.message = rollbackProgressText(target.spid, progress->message);
        answer = QStringLiteral("%1 %2").arg(progress->number).arg(progress->message);
    } else {
        result.kind = KillResult::Ended;
        result.message = QStringLiteral("%1 已结束").arg(name);
        answer = QStringLiteral("成功");
        if (!target.isOrphan()) {
            // Whether a rollback keeps the session (and its locks) for a while.
            notices.clear();
            const Outcome status = cn.execute(Sql::killStatusStatement(target.spid), &notices);
            if (const Error *progress = findNotice(notices, rollbackInProgress)) {
                result.kind = KillResult::RollingBack;
                result.message = rollbackProgressText(target.spid, progress->message);
                answer += QStringLiteral("；%1 %2").arg(progress->number).arg(progress->message);
            } else if (status && status->number != notActive && status->number != notRollingBack) {
                answer += QStringLiteral("；%1 %2").arg(status->number).arg(status->message);
            }
        }
    }

    KillRecord record;
    record.time = QDateTime::currentDateTime();
    record.server = cn.serverAddress();
    record.login = cn.settings().user;
    record.session = QString::number(target.spid);
    if (!target.isOrphan())
        record.loginTime = target.loginTime;
    record.host = facts.host;
    record.program = facts.program;
    record.statement = result.statement;
    record.answer = answer;
    result.auditError = audit.append(record);
    return result;
}
