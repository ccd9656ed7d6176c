#include "sqlrecogniser.h"

#include <QRegularExpression>

namespace standin {

namespace {

constexpr auto ci = QRegularExpression::CaseInsensitiveOption;

// Builds the error command returned when a statement has a known outline but a part that does not
// fit; near holds the token to report, such as "kill" for a guarded KILL whose targets disagree.
Command syntaxErrorNear(const QString &near)
{
    Command c;
    c.kind = Command::SyntaxError;
    c.near = near;
    return c;
}

// Splits a select list at the commas outside parentheses.
QStringList splitItems(const QString &list)
{
    QStringList items;
    // Parenthesis depth: a comma separates items only at depth 0, so "a, (select count(distinct
    // spid) from x where blocked = 1 and spid <> 1), b" gives three items.
    int depth = 0;
    int start = 0;
    for (int i = 0; i < list.size(); ++i) {
        const QChar c = list.at(i);
        if (c == QLatin1Char('('))
            ++depth;
        else if (c == QLatin1Char(')'))
            --depth;
        else if (c == QLatin1Char(',') && depth == 0) {
            items << list.mid(start, i - start).trimmed();
            start = i + 1;
        }
    }
    // The text after the last comma is always pushed, so a list without commas gives one item.
    items << list.mid(start).trimmed();
    return items;
}

// Classifies one select item as @@spid, the blocked-count subquery, or a column that may carry a
// table prefix or brackets, each with an optional alias; anything else gives nullopt.
std::optional<Command::Item> recogniseItem(const QString &text)
{
    static const QRegularExpression aliased(QStringLiteral(R"(^(.*?)(?:\s+as)?\s+(\[\w+\]|\w+)$)"), ci);
    static const QRegularExpression column(QStringLiteral(R"(^(?:\w+\s*\.\s*)?(\[\w+\]|\w+)$)"));
    static const QRegularExpression spid(QStringLiteral(R"(^@@spid$)"), ci);
    static const QRegularExpression blocked(
        QStringLiteral(R"(^\(\s*select\s+count\s*\(\s*distinct\s+spid\s*\)\s+from\s+master\s*\.\s*(?:dbo\s*)?\.\s*sysprocesses\s+where\s+blocked\s*=\s*(\d+)\s+and\s+spid\s*<>\s*(\d+)\s*\)$)"),
        ci);
    Command::Item item;
    QString body = text;
    // A trailing name is an alias only when what stands before it is an item of its own.
    if (const QRegularExpressionMatch m = aliased.match(text); m.hasMatch()) {
        const QString before = m.captured(1).trimmed();
        // For "host_name hn" the part before the trailing name is a column, so hn becomes the
        // alias. For "count(*) c" that part fits none of the three patterns, so body stays the
        // whole text and the item is rejected below.
        if (column.match(before).hasMatch() || spid.match(before).hasMatch() || blocked.match(before).hasMatch()) {
            body = before;
            item.alias = plainObjectName(m.captured(2));
        }
    }
    if (spid.match(body).hasMatch()) {
        item.kind = Command::Item::Spid;
        return item;
    }
    if (const QRegularExpressionMatch m = blocked.match(body); m.hasMatch()) {
        // Only the form where both numbers are the same spid is modelled, such as blocked = 53 and
        // spid <> 53; differing numbers reject the item.
        if (m.captured(1) != m.captured(2))
            return std::nullopt;
        item.kind = Command::Item::BlockedCount;
        item.spid = m.captured(1).toInt();
        return item;
    }
    if (const QRegularExpressionMatch m = column.match(body); m.hasMatch()) {
        // The capture leaves out any table prefix, so "s.[status]" passes "[status]" to
        // plainObjectName.
        item.name = plainObjectName(m.captured(1));
        return item;
    }
    return std::nullopt;
}

// The guarded KILL: SET options for the reads, variables, the reads of the target, the
// verdict, SET options back, "if @verdict = 0 begin begin try kill <target>; end try
// begin catch ... end catch end;" and a select of the verdict. Only the shape the tool
// sends is modelled; every place that names the target must name the same one.
std::optional<Command> recogniseGuardedKill(const QString &statement)
{
    // One pattern over the whole batch pins the opening SET, the @verdict declaration and the
    // exact try/catch tail around the kill. It captures the target, either a number of at most
    // nine digits or a quoted string. The middle of the batch is checked by the narrower patterns
    // below.
    static const QRegularExpression shape(
        QStringLiteral(R"(^set nocount on;.*\bdeclare @verdict int\b.*\bif @verdict = 0 begin begin try kill (\d{1,9}|'[^']*'); end try begin catch select @kill_error = error_number\(\), @kill_message = error_message\(\); end catch end; select @verdict as verdict, .*$)"),
        ci | QRegularExpression::DotMatchesEverythingOption);
    // simplified() collapses every run of whitespace, newlines included, to one space and trims
    // the ends, so the single spaces in the patterns match however the batch was laid out.
    QString text = statement.simplified();
    const QRegularExpressionMatch m = shape.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    Command c;
    c.kind = Command::GuardedKill;
    const QString target = m.captured(1);
    // A quoted target is a unit of work. Its verdict must come from the sys.dm_tran_locks check
    // for session -2, and that check's guid must equal the killed one, compared
    // case-insensitively.
    if (target.startsWith(QLatin1Char('\''))) {
        static const QRegularExpression locks(
            QStringLiteral(R"(\bset @verdict = case when exists \(select \* from sys\.dm_tran_locks where request_session_id = -2 and request_owner_guid = '([^']*)'\) then 0 else 1 end;)"),
            ci);
        const QRegularExpressionMatch l = locks.match(text);
        // Strips the two quotes: "'ab'" gives "ab".
        c.uow = target.mid(1, target.size() - 2);
        if (!l.hasMatch() || l.captured(1).compare(c.uow, Qt::CaseInsensitive) != 0)
            return syntaxErrorNear(QStringLiteral("kill"));
        return c;
    }
    static const QRegularExpression reads(
        QStringLiteral(R"(\bfrom master\.\.sysprocesses where spid = (\d+) and ecid = 0; select @is_user_process = is_user_process from sys\.dm_exec_sessions where session_id = (\d+); select @blocked_sessions = count\(distinct spid\) from master\.\.sysprocesses where blocked = (\d+) and spid <> (\d+); set @verdict = case when @login_time is null then 1 when @login_time <> convert\(datetime, '([^']*)', 126\) then 2 when @@spid = (\d+) then 3 when @is_user_process = 0 then 4 when @blocked_sessions = 0 then 5 else 0 end;)"),
        ci);
    // The same reads over the connected database's views (Azure SQL Database).
    static const QRegularExpression views(
        QStringLiteral(R"(\bfrom sys\.dm_exec_sessions where session_id = (\d+); select @is_user_process = is_user_process from sys\.dm_exec_sessions where session_id = (\d+); select @blocked_sessions = count\(distinct session_id\) from sys\.dm_exec_requests where blocking_session_id = (\d+) and session_id <> (\d+); set @verdict = case when @login_time is null then 1 when @login_time <> convert\(datetime, '([^']*)', 126\) then 2 when @@spid = (\d+) then 3 when @is_user_process = 0 then 4 when @blocked_sessions = 0 then 5 else 0 end;)"),
        ci);
    // The master..sysprocesses form is tried first, then the per-database view form. Both capture
    // the target in groups 1–4 and 6, and the expected login time in group 5.
    QRegularExpressionMatch r = reads.match(text);
    if (!r.hasMatch())
        r = views.match(text);
    if (!r.hasMatch())
        return syntaxErrorNear(QStringLiteral("kill"));
    // Each place that names the spid must equal the KILL target as text, so "kill 53" paired with
    // "spid = 053" is a syntax error.
    for (int i : {1, 2, 3, 4, 6}) {
        if (r.captured(i) != target)
            return syntaxErrorNear(QStringLiteral("kill"));
    }
    // The target has at most nine digits, so it always fits a long long.
    c.killSpid = target.toLongLong();
    c.loginTime = r.captured(5);
    return c;
}

} // namespace

std::optional<Command> recogniseKillOrView(const QString &statement)
{
    // The guarded batch is tried first, and any result from it, a SyntaxError included, is
    // returned unchanged.
    if (std::optional<Command> guarded = recogniseGuardedKill(statement))
        return guarded;

    // At most 18 digits keeps the number within a long long; a trailing WITH STATUSONLY sets
    // statusOnly.
    static const QRegularExpression killSpid(QStringLiteral(R"(^kill\s+(\d{1,18})(\s+with\s+statusonly)?$)"), ci);
    // An N prefix is accepted and dropped; the text between the quotes becomes uow.
    static const QRegularExpression killUow(QStringLiteral(R"(^kill\s+N?'([^']*)'(\s+with\s+statusonly)?$)"), ci);
    // Matches select [distinct] list from [master.]sys.view [alias] [where column = integer]; the
    // list is captured lazily so the from clause is found at its first fitting place.
    static const QRegularExpression view(
        QStringLiteral(R"(^select\s+(distinct\s+)?(.+?)\s+from\s+(?:master\s*\.\s*)?sys\s*\.\s*(dm_exec_sessions|dm_tran_locks)(?:\s+(?:as\s+)?\w+)?(?:\s+where\s+(\w+)\s*=\s*(-?\d{1,9}))?$)"),
        ci | QRegularExpression::DotMatchesEverythingOption);

    Command c;
    if (QRegularExpressionMatch m = killSpid.match(statement); m.hasMatch()) {
        c.kind = Command::Kill;
        c.killSpid = m.captured(1).toLongLong();
        c.statusOnly = m.hasCaptured(2);
        return c;
    }
    if (QRegularExpressionMatch m = killUow.match(statement); m.hasMatch()) {
        c.kind = Command::Kill;
        c.uow = m.captured(1);
        c.statusOnly = m.hasCaptured(2);
        return c;
    }
    const QRegularExpressionMatch m = view.match(statement);
    if (!m.hasMatch())
        return std::nullopt;
    const bool sessions = m.captured(3).compare(QLatin1String("dm_exec_sessions"), Qt::CaseInsensitive) == 0;
    c.kind = sessions ? Command::Sessions : Command::TranLocks;
    c.name = m.captured(3).toLower();
    c.distinct = m.hasCaptured(1);
    if (m.hasCaptured(4)) {
        const QString where = m.captured(4).toLower();
        // Only the view's own session column may filter: session_id for sessions,
        // request_session_id for locks. Any other name gives a syntax error near that name.
        if (where != (sessions ? QLatin1String("session_id") : QLatin1String("request_session_id"))) {
            c.kind = Command::SyntaxError;
            c.near = m.captured(4);
            return c;
        }
        c.whereId = m.captured(5).toLongLong();
    }
    for (const QString &text : splitItems(m.captured(2))) {
        const std::optional<Command::Item> item = recogniseItem(text);
        // @@spid and the blocked count are accepted only over sys.dm_exec_sessions; a
        // dm_tran_locks select allows plain columns only. The error names the item's first word,
        // such as "@@spid" for "@@spid as s".
        if (!item || (!sessions && item->kind != Command::Item::Column)) {
            c.kind = Command::SyntaxError;
            c.near = text.section(QLatin1Char(' '), 0, 0);
            return c;
        }
        c.items.push_back(*item);
    }
    return c;
}

} // namespace standin
