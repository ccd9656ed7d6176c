/*
 * Parses extended-event XML into Deadlock and LockWait values with EventXmlReader. Both pass
 * through parseEvent, which refuses oversized input, mends forbidden characters and lets a reader
 * failure take precedence over the caller's own reason. forEachRingBufferEvent splits a ring
 * buffer into the raw XML of each event. Deadlock graphs are read section by section, from
 * victims, processes and resources down to owner and waiter locks, and the untouched graph text is
 * kept alongside. deadlockSignature hashes a deadlock's shape, not its sessions or times, so
 * recurring deadlocks can be grouped.
 */
#include "deadlock.h"

#include "eventxml.h"

#include <QCryptographicHash>
#include <QRegularExpression>

#include <algorithm>

namespace {

using Reader = EventXmlReader;

// Tries the form with milliseconds, then plain ISO. The result is UTC, or a null QDateTime when
// neither form parses.
QDateTime eventTime(const QString &timestamp)
{
    QDateTime t = QDateTime::fromString(timestamp, Qt::ISODateWithMs);
    if (!t.isValid())
        t = QDateTime::fromString(timestamp, Qt::ISODate);
    return t.isValid() ? t.toUTC() : QDateTime();
}

DeadlockProcess readProcess(Reader &r)
{
    DeadlockProcess p;
    p.id = r.attribute("id");
    p.spid = int(r.number("spid"));
    p.ecid = int(r.number("ecid"));
    p.login = r.attribute("loginname");
    p.host = r.attribute("hostname");
    p.program = r.attribute("clientapp");
    p.isolation = r.attribute("isolationlevel");
    p.logUsed = r.number("logused");
    p.transactionName = r.attribute("transactionname");
    p.waitResource = r.attribute("waitresource").trimmed();
    p.lockMode = r.attribute("lockMode");
    p.waitTimeMs = r.number("waittime");
    p.status = r.attribute("status");
    p.currentDb = int(r.number("currentdb"));
    p.currentDbName = r.attribute("currentdbname");
    p.lastTranStarted = r.attribute("lasttranstarted");
    const int depth = r.depth();
    // Attributes are read first. Then every frame and inputbuf at any depth inside the process is
    // collected, until the reader leaves the process element.
    while (r.next() && r.depth() >= depth) {
        if (!r.isStart())
            continue;
        if (r.name() == QLatin1String("frame")) {
            DeadlockFrame f;
            f.procName = r.attribute("procname");
            f.line = int(r.number("line"));
            // A missing stmtstart or stmtend becomes -1, which keeps it distinct from an offset of
            // 0.
            f.stmtStart = r.attributes().hasAttribute(QLatin1String("stmtstart")) ? r.number("stmtstart") : -1;
            f.stmtEnd = r.attributes().hasAttribute(QLatin1String("stmtend")) ? r.number("stmtend") : -1;
            f.sqlHandle = r.attribute("sqlhandle");
            f.text = r.text().trimmed();
            p.frames << f;
        } else if (r.name() == QLatin1String("inputbuf")) {
            p.inputBuffer = r.text().trimmed();
        }
    }
    return p;
}

DeadlockLock readLock(Reader &r)
{
    DeadlockLock l;
    l.processId = r.attribute("id");
    l.mode = r.attribute("mode");
    l.requestType = r.attribute("requestType");
    l.event = r.attribute("event");
    l.type = r.attribute("type");
    return l;
}

DeadlockResource readResource(Reader &r)
{
    DeadlockResource res;
    res.kind = r.name().toString();
    for (const QXmlStreamAttribute &a : r.attributes())
        res.attributes.insert(a.name().toString(), a.value().toString());
    res.id = r.attribute("id");
    res.mode = r.attribute("mode");
    res.databaseId = int(r.number("dbid"));
    res.objectId = r.number("objid");
    // Uses hobtid when the attribute is present, and associatedObjectId otherwise.
    res.hobtId = r.attributes().hasAttribute(QLatin1String("hobtid")) ? r.number("hobtid") : r.number("associatedObjectId");
    res.objectName = r.attribute("objectname");
    res.indexName = r.attribute("indexname");
    const int depth = r.depth();
    // Owners and waiters are collected at any depth inside the resource.
    while (r.next() && r.depth() >= depth) {
        if (!r.isStart())
            continue;
        if (r.name() == QLatin1String("owner"))
            res.owners << readLock(r);
        else if (r.name() == QLatin1String("waiter"))
            res.waiters << readLock(r);
    }
    return res;
}

void readDeadlock(Reader &r, Deadlock *d, QStringList *victims)
{
    // A victim attribute on the deadlock element and victimProcess entries are both gathered into
    // the same list.
    if (r.attributes().hasAttribute(QLatin1String("victim")))
        *victims << r.attribute("victim");
    // Searches backward from the reader's position for the start tag, so that d->xml holds the
    // graph's exact text.
    const qint64 start = r.document().lastIndexOf(QLatin1String("<deadlock"), r.offset() - 1);
    const int depth = r.depth();
    enum { None, Victims, Processes, Resources } section = None;
    while (r.next()) {
        // The graph ends at the first end tag shallower than the deadlock. If the document runs
        // out first, xml stays empty and parseDeadlock reports that no graph was found.
        if (r.isEnd() && r.depth() < depth) {
            d->xml = r.document().mid(start, r.offset() - start);
            return;
        }
        if (!r.isStart())
            continue;
        const QStringView name = r.name();
        // Direct children choose the section, and grandchildren are read according to it. For
        // example, a process at depth+2 counts only under process-list.
        if (r.depth() == depth + 1) {
            section = name == QLatin1String("victim-list")    ? Victims
                      : name == QLatin1String("process-list") ? Processes
                      : name == QLatin1String("resource-list") ? Resources
                                                               : None;
        } else if (r.depth() == depth + 2) {
            if (section == Victims && name == QLatin1String("victimProcess"))
                *victims << r.attribute("id");
            else if (section == Processes && name == QLatin1String("process"))
                d->processes << readProcess(r);
            else if (section == Resources)
                d->resources << readResource(r);
        }
    }
}

// Refuses an oversized event, mends the characters XML forbids and reads it with `read`,
// which answers why it is not the event wanted (empty: it is). A document that is not
// well-formed fails with the reader's reason first.
template <typename T, typename Read>
Parsed<T> parseEvent(const QString &event, Read read)
{
    Parsed<T> out;
    // The size cap is checked before any parsing.
    if (event.size() > MaxEventChars) {
        out.reason = QStringLiteral("事件过大，已拒绝");
        return out;
    }
    const QString xml = mendXmlCharacters(event, &out.mended);
    Reader r(xml, XmlLimits{MaxDepth});
    T value;
    const QString notWanted = read(r, &value);
    // A reader failure takes precedence over the reason returned by read().
    if (r.failed())
        out.reason = r.reason();
    else if (!notWanted.isEmpty())
        out.reason = notWanted;
    else
        out.value = std::move(value);
    return out;
}

} // namespace

// Returns the first frame text that is neither empty nor "unknown", and falls back to the input
// buffer.
QString DeadlockProcess::statement() const
{
    for (const DeadlockFrame &f : frames)
        if (!f.text.isEmpty() && f.text != QLatin1String("unknown"))
            return f.text;
    return inputBuffer;
}

// Gives object.index when there is an object name, and a label for the known special kinds.
// Otherwise it gives ids, for example kind keylock, db 5, objid 0, hobt 1 gives "keylock db 5 hobt
// 1".
QString DeadlockResource::shownName() const
{
    if (!objectName.isEmpty())
        return indexName.isEmpty() ? objectName : objectName + QLatin1Char('.') + indexName;
    if (kind == QLatin1String("exchangeEvent"))
        return QStringLiteral("并行交换 %1").arg(id);
    if (kind == QLatin1String("threadpool"))
        return QStringLiteral("工作线程池 %1").arg(id);
    if (kind == QLatin1String("applicationlock"))
        return QStringLiteral("应用程序锁 %1").arg(attributes.value(QStringLiteral("hash_value"), id));
    if (kind == QLatin1String("metadatalock"))
        return QStringLiteral("元数据 %1").arg(attributes.value(QStringLiteral("subresource"), id));
    QString ids = QStringLiteral("%1 db %2").arg(kind).arg(databaseId);
    if (objectId)
        ids += QStringLiteral(" object %1").arg(objectId);
    if (hobtId)
        ids += QStringLiteral(" hobt %1").arg(hobtId);
    return nameReason.isEmpty() ? ids : ids + QStringLiteral("（") + nameReason + QStringLiteral("）");
}

QVector<const DeadlockProcess *> Deadlock::victims() const
{
    QVector<const DeadlockProcess *> out;
    for (const DeadlockProcess &p : processes)
        if (p.victim)
            out << &p;
    return out;
}

const DeadlockProcess *Deadlock::process(const QString &id) const
{
    for (const DeadlockProcess &p : processes)
        if (p.id == id)
            return &p;
    return nullptr;
}

QString Deadlock::sessionLabel(const DeadlockProcess &process) const
{
    // With spid 54 and ecid 0 alone the label is "54". If another process also has spid 54, it
    // becomes "54.0".
    bool parallel = process.ecid != 0;
    for (const DeadlockProcess &p : processes)
        parallel = parallel || (p.spid == process.spid && p.id != process.id);
    return parallel ? QStringLiteral("%1.%2").arg(process.spid).arg(process.ecid) : QString::number(process.spid);
}

QStringList Deadlock::objects() const
{
    QStringList out;
    // Exchange and thread-pool resources are skipped, and names stay in first-seen order with
    // duplicates dropped.
    for (const DeadlockResource &r : resources) {
        if (r.kind == QLatin1String("exchangeEvent") || r.kind == QLatin1String("threadpool"))
            continue;
        const QString name = r.objectName.isEmpty() ? r.shownName() : r.objectName;
        if (!out.contains(name))
            out << name;
    }
    return out;
}

Parsed<Deadlock> parseDeadlock(const QString &event)
{
    // Only the first deadlock element is read. The timestamp comes from the event element.
    return parseEvent<Deadlock>(event, [](Reader &r, Deadlock *d) {
        QStringList victims;
        bool seen = false;
        while (r.next()) {
            if (!r.isStart())
                continue;
            if (r.name() == QLatin1String("event"))
                d->time = eventTime(r.attribute("timestamp"));
            else if (r.name() == QLatin1String("deadlock") && !seen) {
                seen = true;
                readDeadlock(r, d, &victims);
            }
        }
        if (!seen || d->xml.isEmpty())
            return QStringLiteral("事件中没有死锁图");
        // Victims are marked only after every process has been read, because victim ids can be
        // listed before the processes.
        for (DeadlockProcess &p : d->processes)
            p.victim = victims.contains(p.id);
        return QString();
    });
}

Parsed<LockWait> parseLockWait(const QString &event)
{
    // Remembers the latest data or action name and assigns the next value or text child to the
    // matching field.
    return parseEvent<LockWait>(event, [](Reader &r, LockWait *w) {
        QString field;
        bool action = false;
        bool seen = false;
        while (r.next()) {
            if (!r.isStart())
                continue;
            const QStringView name = r.name();
            if (name == QLatin1String("event")) {
                // seen follows the name of the last event element, so only a wait_info event
                // passes.
                seen = r.attribute("name") == QLatin1String("wait_info");
                w->time = eventTime(r.attribute("timestamp"));
            } else if (name == QLatin1String("data") || name == QLatin1String("action")) {
                field = r.attribute("name");
                action = name == QLatin1String("action");
            } else if (name == QLatin1String("value") || name == QLatin1String("text")) {
                const bool text = name == QLatin1String("text");
                const QString value = r.text();
                // A text child always sets wait_type, while a value child sets it only when it is
                // still empty. With value "A" then text "B", the result is "B".
                if (!action && field == QLatin1String("wait_type") && (text || w->waitType.isEmpty()))
                    w->waitType = value;
                else if (!action && field == QLatin1String("duration"))
                    w->durationMs = value.toLongLong();
                else if (!action && field == QLatin1String("wait_resource"))
                    w->resource = value;
                else if (action && field == QLatin1String("session_id"))
                    w->sessionId = value.toInt();
                else if (action && field == QLatin1String("sql_text"))
                    w->statement = value.trimmed();
            }
        }
        return seen ? QString() : QStringLiteral("不是 wait_info 事件");
    });
}

bool forEachRingBufferEvent(const QString &buffer, const std::function<void(const QString &, const QString &)> &event,
                            QString *reason)
{
    if (buffer.size() > MaxEventChars) {
        if (reason)
            *reason = QStringLiteral("环形缓冲区过大，已拒绝");
        return false;
    }
    const QString xml = mendXmlCharacters(buffer);
    // Only events at depth 2 are taken, meaning the direct children of the buffer's root.
    Reader r(xml, containerXmlLimits);
    while (r.next()) {
        if (!r.isStart() || r.name() != QLatin1String("event") || r.depth() != 2)
            continue;
        const QString name = r.attribute("name");
        const qint64 start = xml.lastIndexOf(QLatin1String("<event"), r.offset() - 1);
        const int depth = r.depth();
        // Moves forward to the end tag of the event, so that its raw text can be sliced out.
        while (r.next() && !(r.isEnd() && r.depth() < depth)) {
        }
        // On a reader failure the loop stops. Events already handed to the callback stay handed
        // over, and false is returned with the reason.
        if (r.failed())
            break;
        event(name, xml.mid(start, r.offset() - start));
    }
    if (r.failed() && reason)
        *reason = r.reason();
    return !r.failed();
}

QString statementShape(const QString &statement)
{
    // Strings are replaced first so that digits inside them do not matter. Hex is replaced before
    // numbers. "select N'ab', 12, 0xFF from T" becomes "select ?, ?, ? from t".
    static const QRegularExpression strings(QStringLiteral(R"([Nn]?'(?:[^']|'')*')"));
    // The lookbehind leaves digits that follow word characters, @, # or $, so names such as t1 or
    // @p2 keep them.
    static const QRegularExpression numbers(QStringLiteral(R"((?<![\w@#$])[-+]?\d+(?:\.\d+)?\b)"));
    static const QRegularExpression hex(QStringLiteral(R"(\b0x[0-9A-Fa-f]+\b)"));
    QString s = statement;
    s.replace(strings, QStringLiteral("?"));
    s.replace(hex, QStringLiteral("?"));
    s.replace(numbers, QStringLiteral("?"));
    return s.simplified().toLower();
}

QString deadlockSignature(const Deadlock &deadlock)
{
    QStringList parts;
    // Each resource contributes its kind, its object, its index, and its owner and waiter modes
    // sorted. Exchange and thread-pool resources contribute no object.
    for (const DeadlockResource &r : deadlock.resources) {
        QStringList owners, waiters;
        for (const DeadlockLock &l : r.owners)
            owners << l.mode + l.type;
        for (const DeadlockLock &l : r.waiters)
            waiters << l.mode + l.type;
        owners.sort();
        waiters.sort();
        // Without an object name, the ids stand in for it as dbid:objid:hobtid.
        const QString object = r.objectName.isEmpty() ? QStringLiteral("%1:%2:%3").arg(r.databaseId).arg(r.objectId).arg(r.hobtId)
                                                      : r.objectName;
        const bool exchange = r.kind == QLatin1String("exchangeEvent") || r.kind == QLatin1String("threadpool");
        parts << QStringLiteral("R|%1|%2|%3|%4|%5")
                     .arg(r.kind, exchange ? QString() : object, r.indexName, owners.join(QLatin1Char(',')),
                          waiters.join(QLatin1Char(',')));
    }
    for (const DeadlockProcess &p : deadlock.processes)
        parts << QStringLiteral("P|") + QString::fromLatin1(
                     QCryptographicHash::hash(statementShape(p.statement()).toUtf8(), QCryptographicHash::Sha1).toHex(8));
    // Sorting and removing duplicates make the result independent of list order. Session ids and
    // times never enter the hash, and it is cut to 16 hex characters.
    parts.sort();
    parts.removeDuplicates();
    return QString::fromLatin1(
        QCryptographicHash::hash(parts.join(QLatin1Char('\n')).toUtf8(), QCryptographicHash::Sha1).toHex().left(16));
}
