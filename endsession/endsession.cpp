/*
 * Ends a session or an orphaned distributed transaction only after the server re-checks it in the
 * same batch as the KILL, then records what happened. endSession validates the target, opens the
 * audit file, and sends the batch chosen by target kind. It reads the verdict and KILL columns by
 * name, then turns a refusal verdict into a message, or the KILL's error or rollback notice into
 * the result. After a clean KILL it asks for rollback status. Every path that may have sent a KILL
 * ends in one audit line. readOrphanedUows lists the units of work to offer, and
 * rollbackProgressText shortens the server's progress notice.
 */
#include "endsession.h"

#include "connection.h"
#include "killaudit.h"
#include "resultset.h"
#include "sqltext.h"

#include <QRegularExpression>

#include <algorithm>

namespace {

// Server message numbers the outcome depends on.
constexpr int rollbackInProgress = 6109;    // a session
constexpr int uowRollbackInProgress = 6119; // a unit of work
constexpr int notActive = 6106;
constexpr int notRollingBack = 6120;
constexpr int uowNotRollingBack = 6121;
constexpr int killPermissionDenied = 6102; // "User does not have permission to use the KILL statement."

// Returns the first notice whose number is in numbers, or null. The pointer points into notices,
// so callers format it at once, before notices is cleared or refilled.
const Error *findNotice(const QVector<Error> &notices, std::initializer_list<int> numbers)
{
    for (const Error &e : notices) {
        if (std::find(numbers.begin(), numbers.end(), e.number) != numbers.end())
            return &e;
    }
    return nullptr;
}

QString dateTimeText(const QDateTime &time)
{
    return time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

QString uowText(const QUuid &uow)
{
    // Drops braces and upper-cases, e.g. {d5499c66-…} becomes D5499C66-…, the form the KILL
    // statement uses.
    return uow.toString(QUuid::WithoutBraces).toUpper();
}

QString targetName(const KillTarget &target)
{
    return target.isOrphan() ? QStringLiteral("工作单元 %1 的分布式事务").arg(uowText(target.uow))
                             : QStringLiteral("进程 %1").arg(target.spid);
}

KillResult refused(const QString &message)
{
    KillResult result;
    result.kind = KillResult::Refused;
    result.message = message;
    return result;
}

KillResult failed(const Error &error)
{
    KillResult result;
    result.kind = KillResult::Failed;
    result.error = error;
    return result;
}

// The refusal for a verdict other than KillSent.
KillResult refusal(const KillTarget &target, int verdict, const QDateTime &loginTime)
{
    // For an orphan, any verdict other than KillSent is read as the unit of work having ended, so
    // only sessions get a verdict-specific reason.
    const qint64 n = target.spid;
    if (target.isOrphan())
        return refused(QStringLiteral("%1已结束，未发送 KILL。").arg(targetName(target)));
    switch (verdict) {
    case Sql::KillTargetGone: return refused(QStringLiteral("进程 %1 已结束，未发送 KILL。").arg(n));
    // Shows the login time the server reports now beside the one the user confirmed, so the reuse
    // is visible.
    case Sql::KillIdReused:
        return refused(QStringLiteral("进程 %1 已是另一个会话（登录时间 %2，列表中为 %3）：编号已被重用，未发送 KILL。")
                           .arg(n)
                           .arg(dateTimeText(loginTime), dateTimeText(target.loginTime)));
    case Sql::KillOwnSession: return refused(QStringLiteral("进程 %1 是本工具自己的会话，未发送 KILL。").arg(n));
    case Sql::KillNotUserSession: return refused(QStringLiteral("进程 %1 不是用户会话，未发送 KILL。").arg(n));
    case Sql::KillBlocksNobody: return refused(QStringLiteral("进程 %1 已不再阻塞其他进程，未发送 KILL。").arg(n));
    // An unrecognized verdict number is shown as it came and still treated as a refusal.
    default: return refused(QStringLiteral("复查结果无法识别（%1），未发送 KILL。").arg(verdict));
    }
}

QString answerText(const Error &e)
{
    return QStringLiteral("%1 %2").arg(e.number).arg(e.message);
}

} // namespace

QString rollbackProgressText(const QString &name, const QString &serverText)
{
    // Takes the first integer followed by a percent sign, then the next integer after it. For
    // example, text with "SPID 61 … 40% … 12 seconds" gives 40 and 12, because 61 is not followed
    // by %.
    static const QRegularExpression numbers(QStringLiteral(R"((\d+)\s*%\D+(\d+))"));
    const QRegularExpressionMatch m = numbers.match(serverText);
    // Unmatched text is passed through unchanged rather than showing empty numbers.
    if (!m.hasMatch())
        return serverText;
    return QStringLiteral("%1 正在回滚：估计已完成 %2%，约剩 %3 秒").arg(name, m.captured(1), m.captured(2));
}

Outcome readOrphanedUows(Connection &cn, QVector<QUuid> *uows)
{
    // Cleared first so a failed query leaves the caller an empty list.
    uows->clear();
    ResultSet set(&cn);
    set.setCommandText(Sql::orphanedUowQuery());
    if (Outcome error = set.open())
        return error;
    for (int r = 0; r < set.recordCount(); ++r) {
        // Text that does not parse gives a null QUuid and is skipped, as are repeats; first-seen
        // order is kept.
        const QUuid uow(set.value(r, 0).toString().trimmed());
        if (!uow.isNull() && !uows->contains(uow))
            uows->append(uow);
    }
    return std::nullopt;
}

KillResult endSession(Connection &cn, const KillTarget &target, KillAudit &audit)
{
    // Refused before the audit file is touched. The batch identifies a session by id and login
    // time, so without a valid time a reused id could not be told apart.
    if (target.isOrphan() && target.uow.isNull())
        return refused(QStringLiteral("没有工作单元（UOW），未发送 KILL。"));
    if (!target.isOrphan() && (target.spid <= 0 || !target.loginTime.isValid()))
        return refused(QStringLiteral("进程 %1 的登录时间未知，无法确认是同一个会话，未发送 KILL。").arg(target.spid));
    // No audit line, no KILL.
    if (Outcome error = audit.open())
        return failed(*error);

    // The Azure SQL Database flag is passed to the session batch only; the unit-of-work batch
    // takes just the GUID.
    ResultSet set(&cn);
    set.setCommandText(target.isOrphan() ? Sql::uowKillBatch(target.uow)
                                         : Sql::sessionKillBatch(target.spid, target.loginTime,
                                                                 cn.isAzureSqlDatabase()));
    QVector<Error> notices;
    const Outcome batch = set.open(&notices);
    // Column positions in killBatchColumns order, -1 when absent. Used here: 0 verdict, 1 the
    // server's login time, 2 host, 3 program, 6 the KILL's error number, 7 its text.
    QVector<int> at;
    for (const QString &name : Sql::killBatchColumns())
        at << set.fieldIndex(name);
    // Checked only when the batch itself succeeded: exactly one row with every column is required.
    // Otherwise this fails with no statement recorded and no audit line.
    if (!batch && (set.recordCount() != 1 || at.contains(-1)))
        return failed(Error{QString(), QStringLiteral("结束进程的批处理没有返回复查结果"), 0});

    KillResult result;
    result.statement = killStatementFor(target);
    const QString name = targetName(target);
    QString answer;
    KillRecord record;
    // A batch error may come from before or after the KILL, so the result keeps the statement and
    // still reaches the audit append.
    if (batch) {
        // Whether the KILL ran is not known: the line says what came back.
        result.kind = KillResult::Failed;
        result.error = batch;
        answer = answerText(*batch);
    } else {
        // A failed read leaves the verdict null, and the KILL was not run.
        if (set.value(0, at[0]).isNull())
            return failed(Error{QString(), QStringLiteral("复查%1时服务器报告了错误，未发送 KILL。").arg(name), 0});
        const int verdict = set.value(0, at[0]).toInt();
        if (verdict != Sql::KillSent)
            return refusal(target, verdict, set.value(0, at[1]).toDateTime());
        record.host = set.value(0, at[2]).toString().trimmed();
        record.program = set.value(0, at[3]).toString().trimmed();
        const QVariant killError = set.value(0, at[6]);
        // The KILL ran inside the batch and failed there. Its number and text come from the batch
        // columns, not from a connection error.
        if (!killError.isNull()) {
            result.kind = KillResult::Failed;
            result.error = Error{QString(), set.value(0, at[7]).toString(), killError.toInt()};
            answer = answerText(*result.error);
            // The server's text first, as sent; on Azure SQL Database the right has another name.
            if (result.error->number == killPermissionDenied && cn.isAzureSqlDatabase())
                result.error->message += QStringLiteral("\nAzure SQL Database 上结束会话需要 KILL DATABASE CONNECTION 权限。");
        } else if (const Error *progress = findNotice(notices, {rollbackInProgress, uowRollbackInProgress})) {
            // A rollback notice from the batch itself outranks a plain success.
            result.kind = KillResult::RollingBack;
            result.message = rollbackProgressText(name, progress->message);
            answer = answerText(*progress);
        } else {
            result.kind = KillResult::Ended;
            result.message = QStringLiteral("%1 已结束").arg(name);
            answer = QStringLiteral("成功");
            // Whether a rollback keeps the session or transaction (and its locks) a while.
            notices.clear();
            // Notices were cleared so only this status statement's notices are searched.
            const Outcome status = cn.execute(target.isOrphan() ? Sql::killUowStatusStatement(target.uow)
                                                                : Sql::killStatusStatement(target.spid),
                                              &notices);
            if (const Error *progress = findNotice(notices, {rollbackInProgress, uowRollbackInProgress})) {
                result.kind = KillResult::RollingBack;
                result.message = rollbackProgressText(name, progress->message);
                answer += QStringLiteral("；%1").arg(answerText(*progress));
            } else if (status && status->number != notActive && status->number != notRollingBack
                       && status->number != uowNotRollingBack) {
                // The not-active and not-rolling-back answers mean nothing is held and are
                // dropped. Any other status error is only added to the answer text; the kind stays
                // Ended.
                answer += QStringLiteral("；%1").arg(answerText(*status));
            }
        }
    }

    // Reached for a failed batch, a failed KILL, a rollback and an end. For an orphan the session
    // field is "-2" and the login time stays null.
    record.time = QDateTime::currentDateTime();
    record.server = cn.serverAddress();
    record.login = cn.settings().user;
    record.session = QString::number(target.spid);
    if (!target.isOrphan())
        record.loginTime = target.loginTime;
    record.statement = result.statement;
    record.answer = answer;
    // A failed append does not change the kind; it is reported beside the outcome because the KILL
    // has already gone out.
    result.auditError = audit.append(record);
    return result;
}
