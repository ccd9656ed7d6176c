/*
 * Handles a batch's SET options on a Connection: lock_timeout, deadlock_priority, transaction
 * isolation level and nocount. serveBatch applies the SETs that lead the batch before its
 * statements run, and the others only after they finish uninterrupted. serveStatements peels a
 * leading or trailing line of SETs off a batch the recogniser rejects or takes for a bare SET,
 * then serves the rest. String contents are blanked before matching, so quoted SETs never change
 * the options.
 */
#include "connection.h"

#include <QRegularExpression>

namespace standin {

namespace {

// `text` with the inside of every string literal blanked, so that a SET in dynamic SQL
// (undone when it returns) is not taken for one of the batch's own.
QString outsideStrings(const QString &text)
{
    // Every quote toggles the state, so an escaped '' toggles out and back in: in 'it''s' all
    // letters are blanked. The quotes themselves and the length are kept, so match offsets still
    // index the original text.
    QString out = text;
    bool inside = false;
    for (int i = 0; i < out.size(); ++i) {
        if (out.at(i) == QLatin1Char('\'')) {
            inside = !inside;
            continue;
        }
        if (inside)
            out[i] = QLatin1Char(' ');
    }
    return out;
}

// A line of SET statements before or after the batch's statement: a preamble (the text
// size, the session's defaults again) or a lock time-out for that statement alone.
const QRegularExpression &leadingSetLine()
{
    // Matches one whole first line made only of "set name [words];" statements and ending in a
    // newline, such as "set textsize 1000; set nocount on;\n".
    static const QRegularExpression re(QStringLiteral(R"(^[ \t]*(?:set[ \t]+[a-z_]+(?:[ \t]+[a-z0-9_-]+)*[ \t]*;[ \t]*)+\n)"),
                                       QRegularExpression::CaseInsensitiveOption);
    return re;
}

const QRegularExpression &trailingSetLine()
{
    // Matches a newline followed by SET statements running to the end of the text, with only
    // whitespace after the last semicolon.
    static const QRegularExpression re(QStringLiteral(R"(\n(?:[ \t]*set[ \t]+[a-z_]+(?:[ \t]+[a-z0-9_-]+)*[ \t]*;)+\s*$)"),
                                       QRegularExpression::CaseInsensitiveOption);
    return re;
}

} // namespace

void Connection::applyOptions(const QString &text, bool leading)
{
    static const QRegularExpression prefix(QStringLiteral(R"(^(?:\s*set\s+[^;\n]+(?:;|\n|$))*)"),
                                           QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression option(
        QStringLiteral(R"(\bset\s+(?:lock_timeout\s+(-?\d+)|deadlock_priority\s+(low|normal|high|-?\d+)|)"
                       R"(transaction\s+isolation\s+level\s+(read\s+uncommitted|read\s+committed|repeatable\s+read|serializable|snapshot)|)"
                       R"(nocount\s+(on|off))\b)"),
        QRegularExpression::CaseInsensitiveOption);
    const QString plain = outsideStrings(text);
    // `end` is where the run of SET statements at the start stops. In "set nocount on;\nselect 1"
    // the run stops at offset 15, before the newline, because the next line is not a SET.
    const qsizetype end = prefix.match(plain).capturedEnd();
    for (auto it = option.globalMatch(plain); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        // A leading call takes only matches starting inside that run, and a trailing call takes
        // the rest. So a SET after the statement does not affect it and only takes effect for
        // later batches.
        if ((m.capturedStart() < end) != leading)
            continue;
        if (m.hasCaptured(1))
            m_options.lockTimeoutMs = m.captured(1).toInt();
        else if (m.hasCaptured(2))
            m_options.deadlockPriority = m.captured(2).toLower();
        else if (m.hasCaptured(3))
            m_options.isolation = m.captured(3).simplified().toLower();
        else if (m.hasCaptured(4))
            m_options.nocount = m.captured(4).compare(QLatin1String("on"), Qt::CaseInsensitive) == 0;
    }
}

QJsonObject Connection::optionsJson() const
{
    return {{"lock_timeout", m_options.lockTimeoutMs},
            {"isolation", m_options.isolation},
            {"deadlock_priority", m_options.deadlockPriority},
            {"nocount", m_options.nocount}};
}

void Connection::serveBatch(const QString &text, const QString &kind)
{
    // The flag is cleared per batch, so that only this batch's interruption suppresses its
    // trailing options.
    m_interrupted = false;
    applyOptions(text, true);
    // The options the batch's statements run with.
    log(kind, text, {{"options", optionsJson()}});
    m_catalogue.setLastBatch(m_spid, text);
    serveStatements(text);
    if (!m_interrupted)
        applyOptions(text, false);
}

void Connection::serveStatements(const QString &text)
{
    // Refusals and reads of the cloud editions are answered before any other recognition, and end
    // the batch.
    if (azureRefusal(text) || cloudRead(text))
        return;
    if (std::optional<ToolRead> read = recogniseToolRead(text)) {
        // The lock timeout includes any leading SET of this batch, applied just before.
        read->lockTimeoutMs = m_options.lockTimeoutMs;
        toolRead(*read);
        return;
    }
    Command command = recogniseBatch(text);
    if (command.kind == Command::SyntaxError || command.kind == Command::Set) {
        // Only a batch that failed to parse or parsed as a bare SET is retried. One line is peeled
        // per call and the recursion continues until something parses or no SET line remains. The
        // remainder must be non-blank, so a batch of nothing but SETs runs as it is.
        if (const QRegularExpressionMatch m = leadingSetLine().match(text); m.hasMatch() && !text.mid(m.capturedEnd()).trimmed().isEmpty()) {
            serveStatements(text.mid(m.capturedEnd()));
            return;
        }
        if (const QRegularExpressionMatch m = trailingSetLine().match(text); m.hasMatch() && !text.left(m.capturedStart()).trimmed().isEmpty()) {
            serveStatements(text.left(m.capturedStart()));
            return;
        }
    }
    // The command carries the lock timeout in force, so its waits can time out as the session set.
    command.lockTimeoutMs = m_options.lockTimeoutMs;
    execute(command);
}

} // namespace standin
