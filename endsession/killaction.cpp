/*
 * Builds what the interface needs to offer, confirm and describe a KILL: the target, its statement
 * text, whether a forest node may be offered the action, and the confirmation details. killOffer
 * checks a node in a fixed order and stops at the first reason to refuse. killDetails derives the
 * target from the same node and reads the per-session fields from the query row the node came
 * from. KillDetails::lines turns those details into the dialog's text, using statementHead to
 * shorten the last statement.
 */
#include "killaction.h"

#include "resultset.h"
#include "sqltext.h"

KillTarget KillTarget::session(qint64 spid, const QDateTime &loginTime)
{
    KillTarget target;
    target.spid = spid;
    target.loginTime = loginTime;
    return target;
}

KillTarget KillTarget::orphan(const QUuid &uow)
{
    KillTarget target;
    // -2 is the marker isOrphan tests for; the login time stays null.
    target.spid = -2;
    target.uow = uow;
    return target;
}

QString killStatementFor(const KillTarget &target)
{
    return target.isOrphan() ? Sql::killUowStatement(target.uow) : Sql::killStatement(target.spid);
}

KillOffer killOffer(const BlockingForest &forest, int node, qint64 ownSpid, std::optional<bool> isUserProcess)
{
    KillOffer offer;
    // An out-of-range node gets a disabled offer with empty menu text and reason.
    if (node < 0 || node >= forest.nodes().size())
        return offer;
    const BlockingForest::Node &n = forest.node(node);
    // Among negative blockers only -2 can be ended, through its unit of work. Others, such as -4
    // for a latch, get a disabled entry explaining what the number means.
    if (n.kind == BlockingForest::Kind::Negative) {
        if (n.spid != -2) {
            offer.menuText = QStringLiteral("结束进程（KILL）…");
            offer.reason = QStringLiteral("%1：没有可以结束的会话。").arg(BlockingForest::negativeBlockerMeaning(n.spid));
            return offer;
        }
        offer.enabled = true;
        offer.menuText = QStringLiteral("结束孤立的分布式事务（KILL '<UOW>'）…");
        offer.reason = QStringLiteral("孤立的分布式事务不属于任何会话（进程ID 显示为 -2），它的锁只能按工作单元（UOW）"
                                      "结束：KILL '<UOW>'，UOW 从 sys.dm_tran_locks 读取。");
        return offer;
    }
    // The order decides the reason shown: gone, own session, system session, then blocking nobody.
    offer.menuText = QStringLiteral("结束进程 %1（KILL %1）…").arg(n.spid);
    if (n.kind == BlockingForest::Kind::Gone) {
        offer.reason = QStringLiteral("进程 %1 已不在结果中。").arg(n.spid);
        return offer;
    }
    // An ownSpid of zero or less means the tool's own id is unknown, and this check is skipped.
    if (ownSpid > 0 && n.spid == ownSpid) {
        offer.reason = QStringLiteral("这是本工具自己的会话。");
        return offer;
    }
    // A known flag decides; otherwise ids above 50 count as user sessions, e.g. 20 is refused and
    // 51 allowed.
    if (!isUserProcess.value_or(n.spid > 50)) {
        offer.reason = QStringLiteral("进程 %1 是系统会话，不能结束。").arg(n.spid);
        return offer;
    }
    if (n.children.isEmpty()) {
        offer.reason = QStringLiteral("进程 %1 没有阻塞其他进程。").arg(n.spid);
        return offer;
    }
    offer.enabled = true;
    return offer;
}

QString statementHead(const QString &statement, int lines)
{
    QString text = statement;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    QStringList all = text.split(QLatin1Char('\n'));
    while (!all.isEmpty() && all.first().trimmed().isEmpty())
        all.removeFirst();
    while (!all.isEmpty() && all.last().trimmed().isEmpty())
        all.removeLast();
    QStringList head;
    for (int i = 0; i < all.size() && i < lines; ++i) {
        QString line = all.at(i);
        // Only trailing whitespace is removed; indentation is kept.
        while (!line.isEmpty() && line.back().isSpace())
            line.chop(1);
        head << line;
    }
    QString out = head.join(QLatin1Char('\n'));
    if (all.size() > lines)
        out += QStringLiteral("\n…");
    return out;
}

KillDetails killDetails(const ResultSet &qry, const BlockingForest &forest, int node, const QString &server,
                        const QUuid &uow)
{
    KillDetails details;
    details.server = server;
    if (node < 0 || node >= forest.nodes().size())
        return details;
    const BlockingForest::Node &n = forest.node(node);
    details.blockedDirectly = n.children.size();
    details.blockedTotal = n.blockedTotal;
    if (n.kind == BlockingForest::Kind::Negative) {
        // The node's own negative id replaces -2, so only a -2 node yields an orphan target; other
        // negative blockers do not.
        details.target = KillTarget::orphan(uow);
        details.target.spid = n.spid;
    } else {
        details.target = KillTarget::session(n.spid, n.loginTime);
    }
    // Empty for an orphan whose unit of work has not been read yet.
    details.killStatement = killStatementFor(details.target);
    // Only session nodes with rows carry login, host and the other fields; the node's first row is
    // used.
    if (n.kind != BlockingForest::Kind::Session || n.rows.isEmpty())
        return details;
    const int row = n.rows.first();
    // A missing column gives an empty string; a non-numeric transaction count becomes 0.
    const auto text = [&](const QString &field) {
        const int column = qry.fieldIndex(field);
        return column < 0 ? QString() : ResultSet::displayText(qry.value(row, column)).trimmed();
    };
    details.login = text(QStringLiteral("用户名"));
    details.host = text(QStringLiteral("工作站名"));
    details.program = text(QStringLiteral("应用程序名"));
    details.database = text(QStringLiteral("数据库名"));
    details.openTransactions = text(QStringLiteral("打开事务数")).toLongLong();
    const int statement = qry.fieldIndex(Sql::statementColumn());
    if (statement >= 0)
        details.statementHead = statementHead(qry.value(row, statement).toString());
    return details;
}

QStringList KillDetails::lines() const
{
    QStringList out;
    out << QStringLiteral("服务器：%1").arg(server);
    if (target.isOrphan()) {
        out << QStringLiteral("进程ID：-2（孤立的分布式事务）");
        // A null unit of work shows as unknown instead of an all-zero GUID.
        out << QStringLiteral("工作单元（UOW）：%1").arg(target.uow.isNull() ? QStringLiteral("未知")
                                                                       : target.uow.toString(QUuid::WithoutBraces).toUpper());
    } else {
        out << QStringLiteral("进程ID：%1").arg(target.spid);
        out << QStringLiteral("登录名：%1").arg(login);
        out << QStringLiteral("工作站：%1").arg(host);
        out << QStringLiteral("应用程序：%1").arg(program);
        out << QStringLiteral("数据库：%1").arg(database);
        out << QStringLiteral("登录时间：%1").arg(target.loginTime.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")));
        out << QStringLiteral("打开的事务：%1（结束后将回滚）").arg(openTransactions);
    }
    out << QStringLiteral("阻塞的进程：直接 %1 个，共 %2 个").arg(blockedDirectly).arg(blockedTotal);
    // Orphans have no statement, so the line is left out for them.
    if (!target.isOrphan())
        out << QStringLiteral("语句：\n%1").arg(statementHead);
    out << QStringLiteral("将发送：%1").arg(killStatement);
    return out;
}
