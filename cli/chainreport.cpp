/*
 * Turns the query's result rows and a snapshot of blocking sessions into a text tree and a JSON
 * report. formatTree walks each top of the blocking forest depth-first and describes every node on
 * one line; when no chain exists it lists the tops flat. jsonReport builds the document byte by
 * byte, with one object per result row: the row's own columns, then the wait, chain position,
 * locked object, cause and transaction facts for that row's node. appendJsonField writes its own
 * leading comma, so every object must open with a member written without one.
 */
#include "chainreport.h"

#include "causeline.h"
#include "report.h"
#include "resultset.h"
#include "snapshot.h"

#include <QDateTime>
#include <algorithm>
#include <cmath>

namespace {

// Millisecond precision; used for snapshot_time and for every QDateTime value, including login
// times and transaction starts.
const QString timeFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz");

// Escapes what JSON requires; everything else goes out as UTF-8 in runs. A lone
// surrogate becomes U+FFFD.
void appendJsonString(QByteArray &out, const QString &text)
{
    out += '"';
    // Index of the first UTF-16 unit not yet written; the units from here up to the current one
    // are copied in a single UTF-8 conversion.
    qsizetype runStart = 0;
    const auto flush = [&](qsizetype end) {
        if (end > runStart)
            out += QStringView(text).mid(runStart, end - runStart).toUtf8();
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t u = text[i].unicode();
        QByteArray escape;
        if (u == '"')
            escape = "\\\"";
        else if (u == '\\')
            escape = "\\\\";
        else if (u == '\n')
            escape = "\\n";
        else if (u == '\r')
            escape = "\\r";
        else if (u == '\t')
            escape = "\\t";
        else if (u < 0x20)
            escape = QStringLiteral("\\u%1").arg(int(u), 4, 16, QLatin1Char('0')).toLatin1();
        else if (QChar::isHighSurrogate(u) && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            ++i; // a pair: part of the run
        else if (QChar::isSurrogate(u))
            escape = "\xEF\xBF\xBD";
        if (escape.isEmpty())
            continue;
        // Writes the pending run before the escape, then restarts the run just past the escaped
        // unit.
        flush(i);
        out += escape;
        runStart = i + 1;
    }
    // Writes the tail after the last escape, or the whole text when nothing needed escaping.
    flush(text.size());
    out += '"';
}

void appendJsonValue(QByteArray &out, const QVariant &value)
{
    switch (value.userType()) {
    // An invalid QVariant, as textOrNull and the callers' empty QVariant() produce, is written as
    // JSON null.
    case QMetaType::UnknownType:
        out += "null";
        return;
    case QMetaType::Int:
    case QMetaType::LongLong:
        out += QByteArray::number(value.toLongLong());
        return;
    case QMetaType::Double: {
        const double d = value.toDouble();
        // JSON has no NaN or infinity, so those become null; finite values take the shortest form
        // that reads back to the same double, e.g. 0.1 stays 0.1.
        if (std::isfinite(d))
            out += QByteArray::number(d, 'g', QLocale::FloatingPointShortest);
        else
            out += "null";
        return;
    }
    case QMetaType::QDateTime:
        appendJsonString(out, value.toDateTime().toString(timeFormat));
        return;
    default: {
        // Fixed-width text arrives padded with blanks; JSON carries the value alone.
        QString text = ResultSet::displayText(value);
        // Only trailing spaces are dropped; leading blanks are kept, and an all-blank value
        // becomes an empty string rather than null.
        qsizetype end = text.size();
        while (end > 0 && text.at(end - 1) == QLatin1Char(' '))
            --end;
        text.truncate(end);
        appendJsonString(out, text);
    }
    }
}

void appendJsonField(QByteArray &out, const char *name, const QVariant &value)
{
    // Because of the leading comma, this cannot write an object's first member.
    out += ",\"";
    out += name;
    out += "\":";
    appendJsonValue(out, value);
}

QVariant textOrNull(const QString &text)
{
    // Empty text counts as absent, so the member is written as null rather than as an empty
    // string.
    return text.isEmpty() ? QVariant() : QVariant(text);
}

// Present only when some session keeps row versions alive.
void appendVersionStore(QByteArray &out, const VersionStore &store)
{
    if (store.holders.isEmpty())
        return;
    out += ",\"version_store\":{\"reserved_kb\":";
    // A missing reserved size is written as null; the member itself is always present.
    appendJsonValue(out, store.reservedKb ? QVariant(*store.reservedKb) : QVariant());
    out += ",\"sessions\":[";
    // Keys are pairs of session id and login time in milliseconds; sorting orders the entries by
    // session and then by login time, whatever order the container keeps them in.
    QVector<QPair<qint64, qint64>> keys = store.holders.keys().toVector();
    std::sort(keys.begin(), keys.end());
    for (int i = 0; i < keys.size(); ++i) {
        out += i > 0 ? ",{\"session_id\":" : "{\"session_id\":";
        appendJsonValue(out, QVariant(keys[i].first));
        appendJsonField(out, "login_time", QDateTime::fromMSecsSinceEpoch(keys[i].second));
        appendJsonField(out, "elapsed_seconds", store.holders.value(keys[i]));
        out += '}';
    }
    out += "]}";
}

void appendObject(QByteArray &out, const LockedObject *object, const ObjectEscalation *escalation)
{
    out += ",\"object\":";
    // Callers pass null for rows outside a chain, and those rows get "object":null.
    if (!object) {
        out += "null";
        return;
    }
    // The database member opens the object without a comma, so each appendJsonField call after it
    // can prefix its own.
    out += "{\"database\":";
    appendJsonValue(out, textOrNull(object->database));
    // A resolved object carries schema, name and index, and an unresolved one carries only the
    // unresolved member, so readers must check which set is present.
    if (object->resolved()) {
        appendJsonField(out, "schema", textOrNull(object->schema));
        appendJsonField(out, "name", textOrNull(object->name));
        appendJsonField(out, "index", textOrNull(object->index));
    } else {
        appendJsonField(out, "unresolved", object->unresolved);
    }
    appendJsonField(out, "granularity", textOrNull(object->granularity));
    appendJsonField(out, "detail", textOrNull(object->detail));
    // Present only where escalation was read: a table lock.
    if (escalation) {
        out += ",\"lock_escalation\":{\"promotions\":";
        // When reading escalation failed, both counts are null and unread carries the failure
        // text; otherwise unread is null.
        appendJsonValue(out, escalation->failure.isEmpty() ? QVariant(escalation->promotions) : QVariant());
        appendJsonField(out, "attempts", escalation->failure.isEmpty() ? QVariant(escalation->attempts) : QVariant());
        appendJsonField(out, "mode", textOrNull(escalation->mode));
        appendJsonField(out, "unread", textOrNull(escalation->failure));
        out += '}';
    }
    out += '}';
}

} // namespace

QString formatTree(const ResultSet &qry, const Snapshot &snapshot, int width)
{
    const BlockingForest &forest = snapshot.forest;
    // Columns are found by their header names; a missing column gives -1, which cell turns into
    // empty text and describe then shows as "-".
    const int login = qry.fieldIndex(QStringLiteral("用户名"));
    const int host = qry.fieldIndex(QStringLiteral("工作站名"));
    const int program = qry.fieldIndex(QStringLiteral("应用程序名"));
    const int statement = qry.fieldIndex(QStringLiteral("进程的SQL语句"));
    const auto cell = [&qry](int row, int field) {
        return field < 0 ? QString() : oneLine(ResultSet::displayText(qry.value(row, field)));
    };
    const auto describe = [&](int n) {
        const BlockingForest::Node &node = forest.node(n);
        QStringList parts;
        // A node with no result row is described by its synthetic label instead of its session
        // columns; its wait, object and other parts still follow.
        const int row = node.rows.isEmpty() ? -1 : node.rows.first();
        if (row < 0) {
            parts << BlockingForest::syntheticLabel(node);
        } else {
            parts << BlockingForest::marked(QString::number(node.spid), node, snapshot.context.ownSpid);
            for (int field : {login, host, program}) {
                const QString text = cell(row, field);
                parts << (text.isEmpty() ? QStringLiteral("-") : text);
            }
        }
        // A wait is shown only when it has lasted longer than zero milliseconds.
        if (node.wait && node.wait->waitMs > 0)
            parts << readableWait(node.wait->waitMs) + QLatin1Char(' ') + node.wait->type;
        if (const QString object = snapshot.objectText(n); !object.isEmpty())
            parts << QStringLiteral("锁定对象：") + object;
        if (const QString redo = snapshot.redoOf(n); !redo.isEmpty())
            parts << redo;
        if (!node.otherBlockers.isEmpty()) {
            QStringList ids;
            for (const qint64 id : node.otherBlockers)
                ids << QString::number(id);
            parts << QStringLiteral("也被 %1 阻塞").arg(ids.join(QStringLiteral("、")));
        }
        // Only a top that blocks at least one session gets the total and, when one is known, the
        // cause.
        if (node.parent < 0 && node.blockedTotal > 0) {
            parts << QStringLiteral("共阻塞 %1 个进程").arg(node.blockedTotal);
            if (const QString cause = snapshot.causeOf(n); !cause.isEmpty())
                parts << QStringLiteral("原因：") + cause;
        }
        if (row >= 0)
            if (const QString text = cell(row, statement); !text.isEmpty())
                parts << text;
        // Every part is flattened again, so that a multi-line object, cause or label cannot break
        // the node's single line.
        for (QString &part : parts)
            part = oneLine(part);
        return parts.join(QStringLiteral("  "));
    };
    const auto line = [width](const QString &text) {
        // A width of zero or less leaves lines uncut.
        return (width > 0 ? cutToWidth(text, width) : text) + QLatin1Char('\n');
    };

    const QVector<int> &tops = forest.tops();
    // Any top in a chain means there is a tree to draw; otherwise the tops are listed flat below.
    bool blocking = false;
    for (int top : tops)
        blocking = blocking || forest.inChain(top);
    QString out;
    if (!blocking) {
        // A login that sees only itself cannot tell.
        out += rightsWarning(snapshot.context).isEmpty()
                   ? QStringLiteral("没有会话被阻塞。\n")
                   : QStringLiteral("只看得到本工具的会话，看不出是否有会话被阻塞。\n");
        if (const QString note = scopeNote(snapshot.context); !note.isEmpty())
            out += note + QLatin1Char('\n');
        for (int top : tops)
            out += line(describe(top));
        return out;
    }

    struct Step
    {
        int node;
        QString prefix;       // before this node's line
        QString continuation; // before its children's lines
    };
    // An explicit stack gives a pre-order, depth-first walk without recursion.
    QVector<Step> stack;
    for (int t = 0; t < tops.size(); ++t) {
        // A blank line separates one tree from the next.
        if (t > 0)
            out += QLatin1Char('\n');
        stack.append({tops[t], QString(), QString()});
        while (!stack.isEmpty()) {
            const Step step = stack.takeLast();
            out += line(step.prefix + describe(step.node));
            const QVector<int> &children = forest.node(step.node).children;
            // Children are pushed from last to first, so the first child is popped and printed
            // first. For a top A with children B and C the output is A, then "├─ B" with B's
            // children prefixed "│  ", then "└─ C" with C's children prefixed by three spaces.
            for (int c = int(children.size()) - 1; c >= 0; --c) {
                const bool last = c == children.size() - 1;
                stack.append({children[c], step.continuation + (last ? QStringLiteral("└─ ") : QStringLiteral("├─ ")),
                              step.continuation + (last ? QStringLiteral("   ") : QStringLiteral("│  "))});
            }
        }
    }
    return out;
}

QByteArray jsonReport(const ResultSet &qry, const Snapshot &snapshot, const QString &server)
{
    const BlockingForest &forest = snapshot.forest;
    QByteArray out;
    out += "{\"server\":";
    appendJsonString(out, server);
    out += ",\"snapshot_time\":";
    appendJsonString(out, snapshot.readAt.toString(timeFormat));
    out += ",\"warnings\":[";
    const QStringList warnings = snapshot.warnings();
    for (int i = 0; i < warnings.size(); ++i) {
        if (i > 0)
            out += ',';
        appendJsonString(out, warnings[i]);
    }
    out += ']';
    appendVersionStore(out, snapshot.versionStore);
    out += ",\"rows\":[";
    const int statement = qry.fieldIndex(QStringLiteral("进程的SQL语句"));
    // Each column's quoted name and colon are built once and reused for every row.
    QVector<QByteArray> names;
    for (const Field &field : qry.fields()) {
        QByteArray name;
        appendJsonString(name, field.name);
        names << name + ':';
    }
    // Each row object lists the query's columns in field order first, then the members derived
    // from the snapshot.
    for (int r = 0; r < qry.recordCount(); ++r) {
        out += r > 0 ? ",{" : "{";
        for (int c = 0; c < names.size(); ++c) {
            if (c > 0)
                out += ',';
            out += names[c];
            appendJsonValue(out, qry.value(r, c));
        }
        const int n = forest.nodeOfRow(r);
        // A row with no forest node gets null waits, a blocked_total of zero and null for all the
        // chain members.
        const BlockingForest::Node *node = n < 0 ? nullptr : &forest.node(n);
        const std::optional<SessionWait> wait = node ? node->wait : std::nullopt;
        out += ",\"wait_ms\":";
        appendJsonValue(out, wait ? QVariant(wait->waitMs) : QVariant());
        out += ",\"wait_type\":";
        appendJsonValue(out, wait ? QVariant(wait->type) : QVariant());
        out += ",\"wait_resource\":";
        appendJsonValue(out, wait ? QVariant(wait->resource) : QVariant());
        out += ",\"last_batch\":";
        appendJsonValue(out, wait && wait->lastBatch.isValid() ? QVariant(wait->lastBatch) : QVariant());
        // Head, depth, object, cause and the transaction facts are filled only for nodes in a
        // chain; an unblocked session keeps its wait but has these as null.
        const bool chained = node && forest.inChain(n);
        out += ",\"head\":";
        // head is the spid of the top of this node's tree, e.g. a session blocked by one that 53
        // blocks reports 53.
        appendJsonValue(out, chained ? QVariant(forest.node(forest.topOf(n)).spid) : QVariant());
        out += ",\"depth\":";
        appendJsonValue(out, chained ? QVariant(qint64(node->depth)) : QVariant());
        out += ",\"blocked_total\":";
        appendJsonValue(out, QVariant(qint64(node ? node->blockedTotal : 0)));
        appendObject(out, chained ? snapshot.objectOf(n) : nullptr, chained ? snapshot.escalationOf(n) : nullptr);
        const SessionFacts *facts = chained ? snapshot.factsOf(n) : nullptr;
        appendJsonField(out, "cause", chained ? textOrNull(snapshot.causeOf(n)) : QVariant());
        // Present only on a secondary's blocked redo thread.
        if (const QString redo = chained ? snapshot.redoOf(n) : QString(); !redo.isEmpty())
            appendJsonField(out, "redo_blocked", redo);
        appendJsonField(out, "transaction_begin",
                        facts && facts->transactionBegin.isValid() ? QVariant(facts->transactionBegin) : QVariant());
        appendJsonField(out, "isolation", facts ? textOrNull(isolationName(facts->isolation)) : QVariant());
        const QString shown = statement < 0 ? QString() : ResultSet::displayText(qry.value(r, statement));
        // The full statement is written only when, after trimming, it is longer than the column's
        // text, e.g. a column holding "exec p" against a full "exec p @id = 7"; otherwise
        // statement_full is null.
        appendJsonField(out, "statement_full",
                        facts && facts->statementFull.trimmed().size() > shown.trimmed().size()
                            ? QVariant(facts->statementFull)
                            : QVariant());
        out += '}';
    }
    // The report ends with a newline after the closing brace.
    out += "]}\n";
    return out;
}
