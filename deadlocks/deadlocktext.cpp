/*
 * Turns parsed deadlocks and lock waits into printed text lines, JSON objects and .xdl file names
 * and contents. countSignatures has to run over the entry list before deadlockText or
 * deadlockJson, because both print the entry's repeats and the JSON also carries its signature.
 * The text output passes server-supplied strings through oneLine so that each record keeps its
 * line layout, while the JSON keeps values as given. Times print in local time in the text and as
 * ISO with milliseconds in the JSON.
 */
#include "deadlocktext.h"

#include "report.h"

#include <QJsonArray>

namespace {

QString localTime(const QDateTime &t)
{
    return t.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

// The server's text on one line without control characters (the report modes' rule), cut.
QString shortLine(const QString &text, int max = 160)
{
    const QString s = oneLine(text);
    // The text is cut to max−1 characters plus an ellipsis, so it never exceeds max: a
    // 200-character line becomes 159 characters plus "…", which is 160.
    return s.size() > max ? s.left(max - 1) + QChar(0x2026) : s;
}

QString lockText(const DeadlockLock &l)
{
    // Uses the mode for a lock and the type for an exchange entry, and marks a convert request.
    QString s = oneLine(l.mode.isEmpty() ? l.type : l.mode);
    if (l.requestType == QLatin1String("convert"))
        s += QStringLiteral("（转换）");
    return s;
}

} // namespace

// Two passes are needed. The first computes and tallies every signature, and the second writes the
// final counts, so each entry gets the total over the whole list rather than a running count.
// Signatures A, B, A give repeats 2, 1, 2.
void countSignatures(QVector<DeadlockEntry> *entries)
{
    QHash<QString, int> counts;
    for (DeadlockEntry &e : *entries) {
        e.signature = deadlockSignature(e.deadlock);
        ++counts[e.signature];
    }
    for (DeadlockEntry &e : *entries)
        e.repeats = counts.value(e.signature);
}

QString victimsText(const Deadlock &deadlock)
{
    QStringList out;
    for (const DeadlockProcess *p : deadlock.victims()) {
        // A parallel worker's thread names no login; its session's own thread does.
        QString login = p->login;
        // Takes the first non-empty login among the processes with the same spid. Once a login is
        // found the condition stays false, so later matches do not replace it.
        for (const DeadlockProcess &q : deadlock.processes)
            if (login.isEmpty() && q.spid == p->spid)
                login = q.login;
        if (login.isEmpty())
            login = QStringLiteral("?");
        const QString shown = p->program.isEmpty() ? login : login + QStringLiteral(" / ") + p->program;
        // Victims with the same login and program are listed once, in victim order.
        if (!out.contains(shown))
            out << shown;
    }
    return out.join(QStringLiteral("；"));
}

QString deadlockText(const DeadlockEntry &entry)
{
    const Deadlock &d = entry.deadlock;
    // The four-string arg fills %1 to %4, and the chained int arg then fills %5, the lowest
    // placeholder left.
    QString out = QStringLiteral("死锁 %1  %2  牺牲者 %3  对象 %4  同类 %5 次\n")
                      .arg(localTime(d.time), oneLine(entry.server), oneLine(victimsText(d)),
                           oneLine(d.objects().join(QStringLiteral("、"))))
                      .arg(entry.repeats);
    for (const DeadlockProcess &p : d.processes) {
        // Victims are marked with ✗ and other processes get two spaces, so the session columns
        // line up.
        out += QStringLiteral("  %1会话 %2  %3@%4  %5  %6")
                   .arg(p.victim ? QStringLiteral("✗ ") : QStringLiteral("  "), d.sessionLabel(p), oneLine(p.login), oneLine(p.host), oneLine(p.program), oneLine(p.isolation));
        // The wait part is added only when the process names a wait mode or a wait resource.
        if (!p.lockMode.isEmpty() || !p.waitResource.isEmpty())
            out += QStringLiteral("  等待 %1 %2").arg(oneLine(p.lockMode), oneLine(p.waitResource));
        out += QStringLiteral("\n      %1\n").arg(shortLine(p.statement()));
    }
    for (const DeadlockResource &r : d.resources) {
        QStringList owners, waiters;
        // Owners and waiters whose process id matches no process are left out of the line.
        for (const DeadlockLock &l : r.owners)
            if (const DeadlockProcess *p = d.process(l.processId))
                owners << d.sessionLabel(*p) + QLatin1Char(' ') + lockText(l);
        for (const DeadlockLock &l : r.waiters)
            if (const DeadlockProcess *p = d.process(l.processId))
                waiters << d.sessionLabel(*p) + QLatin1Char(' ') + lockText(l);
        out += QStringLiteral("  资源 %1 %2  持有 %3  等待 %4\n")
                   .arg(oneLine(r.kind), oneLine(r.shownName()), owners.join(QStringLiteral(", ")), waiters.join(QStringLiteral(", ")));
    }
    return out;
}

QString lockWaitText(const LockWait &wait)
{
    // The duration is shown in seconds with one decimal: 12500 ms prints as "12.5".
    return QStringLiteral("长锁等待 %1  会话 %2  %3  %4 秒  %5\n")
        .arg(localTime(wait.time))
        .arg(wait.sessionId)
        .arg(oneLine(wait.waitType))
        .arg(double(wait.durationMs) / 1000.0, 0, 'f', 1)
        .arg(shortLine(wait.statement));
}

QJsonObject deadlockJson(const DeadlockEntry &entry)
{
    const Deadlock &d = entry.deadlock;
    QJsonArray processes, resources;
    for (const DeadlockProcess &p : d.processes) {
        QJsonArray frames;
        for (const DeadlockFrame &f : p.frames)
            frames.append(QJsonObject{{"procname", f.procName}, {"line", f.line}, {"text", f.text}});
        processes.append(QJsonObject{{"id", p.id},
                                     {"spid", p.spid},
                                     {"ecid", p.ecid},
                                     {"victim", p.victim},
                                     {"login", p.login},
                                     {"host", p.host},
                                     {"program", p.program},
                                     {"isolation", p.isolation},
                                     {"log_used", p.logUsed},
                                     {"transaction_name", p.transactionName},
                                     {"wait_resource", p.waitResource},
                                     {"wait_mode", p.lockMode},
                                     {"wait_ms", p.waitTimeMs},
                                     {"database", p.currentDbName},
                                     {"frames", frames},
                                     {"input_buffer", p.inputBuffer}});
    }
    for (const DeadlockResource &r : d.resources) {
        // Each lock lists its process id, and lists mode, request_type and type only when they are
        // non-empty.
        const auto locks = [](const QVector<DeadlockLock> &list) {
            QJsonArray out;
            for (const DeadlockLock &l : list) {
                QJsonObject o{{"process", l.processId}};
                if (!l.mode.isEmpty())
                    o.insert("mode", l.mode);
                if (!l.requestType.isEmpty())
                    o.insert("request_type", l.requestType);
                if (!l.type.isEmpty())
                    o.insert("type", l.type);
                out.append(o);
            }
            return out;
        };
        QJsonObject o{{"kind", r.kind}, {"database_id", r.databaseId}, {"object", r.objectName},
                      {"index", r.indexName}, {"mode", r.mode}, {"owners", locks(r.owners)},
                      {"waiters", locks(r.waiters)}};
        // Zero ids are omitted. hobt_id is written as a string because a JSON number is a double
        // and loses digits above 2^53, while object_id stays a number.
        if (r.hobtId)
            o.insert("hobt_id", QString::number(r.hobtId));
        if (r.objectId)
            o.insert("object_id", r.objectId);
        if (!r.nameReason.isEmpty())
            o.insert("name_reason", r.nameReason);
        resources.append(o);
    }
    // victims and objects are computed from the deadlock here; the other values are copied from
    // the entry and the deadlock.
    return {{"time", d.time.toString(Qt::ISODateWithMs)}, {"server", entry.server}, {"signature", entry.signature},
            {"repeats", entry.repeats}, {"victims", victimsText(d)}, {"objects", QJsonArray::fromStringList(d.objects())},
            {"processes", processes}, {"resources", resources}};
}

QJsonObject lockWaitJson(const LockWait &wait)
{
    return {{"time", wait.time.toString(Qt::ISODateWithMs)}, {"session_id", wait.sessionId},
            {"wait_type", wait.waitType}, {"duration_ms", wait.durationMs}, {"resource", wait.resource},
            {"statement", wait.statement}};
}

QString xdlFileName(const Deadlock &deadlock)
{
    // The file name uses the UTC time to the millisecond, unlike the local time used in the text
    // output.
    return QStringLiteral("deadlock-%1.xdl").arg(deadlock.time.toUTC().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz")));
}

QByteArray xdlContent(const Deadlock &deadlock)
{
    // The stored <deadlock> element, written out as UTF-8.
    return deadlock.xml.toUtf8();
}
