#include "sqlrecogniser.h"

#include <QRegularExpression>

namespace standin {

namespace {

constexpr auto ci = QRegularExpression::CaseInsensitiveOption;
constexpr auto unicode = QRegularExpression::UseUnicodePropertiesOption;

// Index of the first character that is neither whitespace nor inside a comment.
int skipBlankAndComments(const QString &s, int i = 0)
{
    while (i < s.size()) {
        if (s.at(i).isSpace()) {
            ++i;
        } else if (s.mid(i, 2) == QLatin1String("--")) {
            const int end = s.indexOf(QLatin1Char('\n'), i);
            i = end < 0 ? int(s.size()) : end + 1;
        } else if (s.mid(i, 2) == QLatin1String("/*")) {
            const int end = s.indexOf(QLatin1String("*/"), i + 2);
            if (end < 0)
                return i; // unterminated: left for the caller to reject
            i = end + 2;
        } else {
            break;
        }
    }
    return i;
}

QString lastToken(const QString &s)
{
    static const QRegularExpression token(QStringLiteral(R"((\w+|[^\s\w])\s*$)"), unicode);
    const QRegularExpressionMatch m = token.match(s);
    return m.hasMatch() ? m.captured(1) : s.trimmed().right(1);
}

QString firstToken(const QString &s)
{
    static const QRegularExpression token(QStringLiteral(R"(^\s*(\w+|\S))"), unicode);
    const QRegularExpressionMatch m = token.match(s);
    return m.hasMatch() ? m.captured(1) : QString();
}

// Where text stops being well-formed T-SQL lexically: an unclosed string, bracket or
// comment, or unbalanced parentheses. Returns -1 when it is balanced.
int lexicalFault(const QString &s)
{
    int depth = 0;
    int i = 0;
    const int n = int(s.size());
    while (i < n) {
        const QChar c = s.at(i);
        if (c == QLatin1Char('\'')) {
            const int start = i++;
            for (;;) {
                if (i >= n)
                    return start;
                if (s.at(i) == QLatin1Char('\'')) {
                    if (i + 1 < n && s.at(i + 1) == QLatin1Char('\'')) {
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                ++i;
            }
        } else if (c == QLatin1Char('[')) {
            const int end = s.indexOf(QLatin1Char(']'), i + 1);
            if (end < 0)
                return i;
            i = end + 1;
        } else if (s.mid(i, 2) == QLatin1String("--")) {
            const int end = s.indexOf(QLatin1Char('\n'), i);
            i = end < 0 ? n : end + 1;
        } else if (s.mid(i, 2) == QLatin1String("/*")) {
            const int end = s.indexOf(QLatin1String("*/"), i + 2);
            if (end < 0)
                return i;
            i = end + 2;
        } else {
            if (c == QLatin1Char('('))
                ++depth;
            else if (c == QLatin1Char(')') && --depth < 0)
                return i;
            ++i;
        }
    }
    return depth == 0 ? -1 : n;
}

Command syntaxError(const QString &near)
{
    Command c;
    c.kind = Command::SyntaxError;
    c.near = near;
    return c;
}

Command recogniseCreate(const QString &body)
{
    static const QRegularExpression header(
        QStringLiteral(R"(^create\s+proc(?:edure)?\s+((?:\[[^\]]+\]|[\w#@$]+)(?:\s*\.\s*(?:\[[^\]]+\]|[\w#@$]+)){0,2}))"),
        ci | unicode);
    const QRegularExpressionMatch m = header.match(body);
    if (!m.hasMatch())
        return syntaxError(firstToken(body.mid(6).trimmed()).isEmpty() ? QStringLiteral("create")
                                                                       : firstToken(body.mid(6)));
    const int fault = lexicalFault(body);
    if (fault >= 0)
        return syntaxError(lastToken(body.left(std::max(fault, 1))));
    static const QRegularExpression as(QStringLiteral(R"(\bas\b)"), ci | unicode);
    if (!as.match(body, m.capturedEnd(1)).hasMatch())
        return syntaxError(lastToken(body));
    Command c;
    c.kind = Command::Create;
    c.name = plainObjectName(m.captured(1));
    c.text = body;
    return c;
}

Command recogniseExec(const QString &name, const QString &rest)
{
    Command c;
    c.kind = Command::Exec;
    c.name = plainObjectName(name);
    QString args = rest.trimmed();
    if (args.endsWith(QLatin1Char(';')))
        args.chop(1);
    if (args.trimmed().isEmpty())
        return c;
    static const QRegularExpression named(QStringLiteral(R"(^(@\w+)\s*=\s*(\S.*?)$)"), unicode);
    static const QRegularExpression value(QStringLiteral(R"(^(?:[-+]?\d+|default|null|N?'(?:[^']|'')*')$)"), ci);
    for (const QString &part : args.split(QLatin1Char(','))) {
        const QString item = part.trimmed();
        Command::Argument a;
        const QRegularExpressionMatch m = named.match(item);
        if (m.hasMatch()) {
            a.name = m.captured(1);
            a.value = m.captured(2).trimmed();
        } else {
            a.value = item;
        }
        if (!value.match(a.value).hasMatch())
            return syntaxError(a.value.isEmpty() ? QStringLiteral(",") : firstToken(a.value));
        c.arguments.push_back(a);
    }
    return c;
}

} // namespace

QString plainObjectName(const QString &name)
{
    QString last = name.section(QLatin1Char('.'), -1).trimmed();
    if (last.startsWith(QLatin1Char('[')) && last.endsWith(QLatin1Char(']')))
        last = last.mid(1, last.size() - 2);
    return last;
}

Command recogniseBatch(const QString &batch)
{
    if (std::optional<Command> c = recogniseMonitoringRead(batch))
        return *c;
    // A read between SET statements that first bound its lock waits and afterwards put
    // the session's defaults back: the read is what is answered; SET sends no rows.
    static const QRegularExpression envelope(
        QStringLiteral(R"(^SET LOCK_TIMEOUT 1000; SET DEADLOCK_PRIORITY LOW; SET TRANSACTION ISOLATION LEVEL READ UNCOMMITTED;\n(.*)\nSET TRANSACTION ISOLATION LEVEL READ COMMITTED; SET DEADLOCK_PRIORITY NORMAL; SET LOCK_TIMEOUT -1;$)"),
        QRegularExpression::DotMatchesEverythingOption);
    if (const QRegularExpressionMatch m = envelope.match(batch); m.hasMatch()) {
        Command inner = recogniseBatch(m.captured(1));
        if (inner.kind == Command::Permission || inner.kind == Command::Processes || inner.kind == Command::TranLocks) {
            inner.lockTimeoutMs = 1000;
            return inner;
        }
    }
    const int start = skipBlankAndComments(batch);
    QString body = batch.mid(start);
    if (body.isEmpty()) {
        Command c;
        c.kind = Command::Empty;
        return c;
    }
    if (body.startsWith(QLatin1String("/*")))
        return syntaxError(QStringLiteral("/*"));
    const QString keyword = firstToken(body).toLower();

    if (keyword == QLatin1String("create"))
        return recogniseCreate(body);

    // The remaining forms are single statements: trailing blanks, comments and ";" go.
    QString statement = body.trimmed();
    while (statement.endsWith(QLatin1Char(';')))
        statement = statement.chopped(1).trimmed();

    if (std::optional<Command> c = recogniseKillOrView(statement))
        return *c;

    if (keyword == QLatin1String("set")) {
        static const QRegularExpression set(QStringLiteral(R"(^set\s+\w)"), ci);
        if (set.match(statement).hasMatch() && lexicalFault(statement) < 0) {
            Command c;
            c.kind = Command::Set;
            return c;
        }
        return syntaxError(QStringLiteral("set"));
    }

    if (keyword == QLatin1String("exec") || keyword == QLatin1String("execute")) {
        static const QRegularExpression exec(
            QStringLiteral(R"(^exec(?:ute)?\s+((?:\[[^\]]+\]|[\w#$]+)(?:\s*\.\s*(?:\[[^\]]+\]|[\w#$]*)){0,2})(\s.*)?$)"),
            ci | unicode | QRegularExpression::DotMatchesEverythingOption);
        const QRegularExpressionMatch m = exec.match(statement);
        if (!m.hasMatch())
            return syntaxError(firstToken(statement.mid(keyword.size())).isEmpty()
                                   ? keyword
                                   : firstToken(statement.mid(keyword.size())));
        QString name = m.captured(1);
        name.remove(QRegularExpression(QStringLiteral(R"(\s)")));
        return recogniseExec(name, m.captured(2));
    }

    if (keyword == QLatin1String("use")) {
        static const QRegularExpression use(QStringLiteral(R"(^use\s+(\[[^\]]+\]|\w+)$)"), ci | unicode);
        const QRegularExpressionMatch m = use.match(statement);
        if (!m.hasMatch())
            return syntaxError(QStringLiteral("use"));
        Command c;
        c.kind = Command::Use;
        c.name = plainObjectName(m.captured(1));
        return c;
    }

    if (keyword == QLatin1String("select")) {
        static const QRegularExpression existence(
            QStringLiteral(R"(^select\s+(\w+)\s+from\s+((?:\w+\s*\.\s*\w*\s*\.\s*)?\w+)\s+where\s+(\w+)\s*=\s*N?'((?:[^']|'')*)'\s+and\s+(\w+)\s*=\s*N?'((?:[^']|'')*)'$)"),
            ci | unicode);
        QRegularExpressionMatch m = existence.match(statement);
        if (m.hasMatch()) {
            Command c;
            c.kind = Command::Existence;
            c.selectColumn = m.captured(1);
            c.table = plainObjectName(m.captured(2));
            c.whereColumns[0] = m.captured(3);
            c.whereValues[0] = m.captured(4).replace(QLatin1String("''"), QLatin1String("'"));
            c.whereColumns[1] = m.captured(5);
            c.whereValues[1] = m.captured(6).replace(QLatin1String("''"), QLatin1String("'"));
            return c;
        }
        static const QRegularExpression permissionItem(
            QStringLiteral(R"(\s*(?:has_perms_by_name\s*\(\s*null\s*,\s*null\s*,\s*N?'((?:[^']|'')*)'\s*\)|(@@spid))\s*(,|$))"),
            ci);
        if (statement.startsWith(QLatin1String("select"), Qt::CaseInsensitive) && statement.size() > 6
            && statement.at(6).isSpace() && statement.contains(QLatin1String("has_perms_by_name"), Qt::CaseInsensitive)) {
            // A select list of has_perms_by_name(null, null, '<right>') and @@spid items.
            Command c;
            c.kind = Command::Permission;
            int at = 6;
            bool complete = false;
            for (;;) {
                const QRegularExpressionMatch item =
                    permissionItem.match(statement, at, QRegularExpression::NormalMatch,
                                         QRegularExpression::AnchorAtOffsetMatchOption);
                if (!item.hasMatch())
                    break;
                // Each permission by name; @@spid as an empty entry.
                c.columns << (item.hasCaptured(2) ? QString()
                                                  : item.captured(1).replace(QLatin1String("''"), QLatin1String("'")));
                at = item.capturedEnd();
                if (item.captured(3).isEmpty()) {
                    complete = true;
                    break;
                }
            }
            if (complete) {
                c.value = c.columns.value(0);
                c.withSpid = c.columns.contains(QString());
                return c;
            }
        }
        static const QRegularExpression processes(
            QStringLiteral(R"(^select\s+((?:\[\w+\]|\w+)(?:\s*,\s*(?:\[\w+\]|\w+))*)\s+from\s+(?:(master)\s*\.\s*(?:dbo|sys)?\s*\.\s*|(dbo|sys)\s*\.\s*)?sysprocesses$)"),
            ci);
        m = processes.match(statement);
        if (m.hasMatch()) {
            Command c;
            c.kind = Command::Processes;
            for (const QString &column : m.captured(1).split(QLatin1Char(',')))
                c.columns << plainObjectName(column.trimmed());
            // sys.sysprocesses is found from any database, the plain name in master only.
            c.inMaster = m.hasCaptured(2) || m.captured(3).compare(QLatin1String("sys"), Qt::CaseInsensitive) == 0;
            return c;
        }
        static const QRegularExpression value(
            QStringLiteral(R"(^select\s+([-+]?\d{1,9}|N?'(?:[^']|'')*'|@@version|@@spid|db_name\s*\(\s*\))$)"), ci);
        m = value.match(statement);
        if (m.hasMatch()) {
            Command c;
            c.kind = Command::SelectValue;
            const QString v = m.captured(1);
            if (v.startsWith(QLatin1Char('\'')) || v.startsWith(QLatin1Char('N')) || v.startsWith(QLatin1Char('n'))) {
                c.valueKind = QStringLiteral("text");
                c.value = v.mid(v.indexOf(QLatin1Char('\'')) + 1).chopped(1).replace(QLatin1String("''"), QLatin1String("'"));
            } else if (v.compare(QLatin1String("@@version"), Qt::CaseInsensitive) == 0) {
                c.valueKind = QStringLiteral("version");
            } else if (v.compare(QLatin1String("@@spid"), Qt::CaseInsensitive) == 0) {
                c.valueKind = QStringLiteral("spid");
            } else if (v.startsWith(QLatin1String("db_name"), Qt::CaseInsensitive)) {
                c.valueKind = QStringLiteral("db_name");
            } else {
                c.valueKind = QStringLiteral("int");
                c.value = v;
            }
            return c;
        }
        return syntaxError(lastToken(statement));
    }

    // A batch that is just a procedure name runs it, as in T-SQL.
    static const QRegularExpression bareName(
        QStringLiteral(R"(^((?:\[[^\]]+\]|[\w#$]+)(?:\s*\.\s*(?:\[[^\]]+\]|[\w#$]*)){0,2})(\s+[@\d'-].*)?$)"),
        unicode | QRegularExpression::DotMatchesEverythingOption);
    static const QStringList keywords = {"select", "insert", "update", "delete", "drop", "alter", "declare",
                                         "if", "while", "begin", "go", "kill", "dbcc", "print", "with"};
    const QRegularExpressionMatch bare = bareName.match(statement);
    if (bare.hasMatch() && !keywords.contains(keyword))
        return recogniseExec(bare.captured(1).remove(QRegularExpression(QStringLiteral(R"(\s)"))), bare.captured(2));
    return syntaxError(firstToken(statement));
}

} // namespace standin
