/*
 * Turns incidents, incident summaries and rankings into text for people and for programs: single
 * lines for the recorder, JSON objects, TSV fields, aligned tables and a tree of the blocking
 * chain. Times meant for reading go through shownTime, which gives local time to the second. Login
 * times go through serverTime, which keeps them as given with milliseconds. Statements come out
 * whole or cut by carriedStatement, as the caller chooses. incidentTable and rankingTable build
 * rows of cells and hand them to aligned, which pads every column but the last to its widest cell.
 */
#include "incidenttext.h"

#include "blockingforest.h"
#include "historystore.h"
#include "report.h"

#include <QJsonArray>
#include <QSet>

#include <algorithm>
#include <functional>

// An invalid time gives an empty string, so an unknown time prints as a blank.
QString shownTime(const QDateTime &utc)
{
    return utc.isValid() ? utc.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) : QString();
}

namespace {

// Unlike shownTime, the time is not converted to local time and keeps its milliseconds; it is used
// for session login times. An invalid time gives an empty string.
QString serverTime(const QDateTime &t)
{
    return t.isValid() ? t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")) : QString();
}

// Names the incident's main head by spid, login, host and program, each flattened with oneLine;
// without a main head a fixed text is used instead.
QString headText(const Incident &in)
{
    const IncidentSession *head = in.mainHead();
    if (!head)
        return QStringLiteral("源头未知");
    return QStringLiteral("源头 %1 %2 %3 %4").arg(head->spid).arg(oneLine(head->login), oneLine(head->host), oneLine(head->program));
}

// Empty texts become JSON null rather than an empty string, so an absent object or cause reads as
// null.
QJsonValue textOrNull(const QString &text)
{
    return text.isEmpty() ? QJsonValue() : QJsonValue(text);
}

} // namespace

// Texts up to carriedStatementChars come back unchanged. Longer ones keep their first
// carriedStatementChars characters plus a note giving the full length; for example, 4500
// characters become the first 4000 and a note saying 4500.
QString carriedStatement(const QString &text)
{
    if (text.size() <= carriedStatementChars)
        return text;
    return text.left(carriedStatementChars) + QStringLiteral("…（共 %1 个字符）").arg(text.size());
}

// Any id of 0 or below counts as not stored.
QString incidentNumber(const Incident &in)
{
    return in.id > 0 ? QStringLiteral("#%1").arg(in.id) : QStringLiteral("（未记入历史）");
}

QString incidentLine(const IncidentTracker::Event &event)
{
    const Incident &in = event.incident;
    // An opened incident is reported at its first sample with its blocked count. Every other event
    // kind is treated as a close and is reported at its last sample with duration, peak blocked
    // count and longest wait.
    if (event.kind == IncidentTracker::Event::Opened)
        return QStringLiteral("%1  %2  阻塞开始 %3  阻塞 %4 个会话  %5")
            .arg(shownTime(in.first), oneLine(in.server), incidentNumber(in))
            .arg(in.peakBlocked)
            .arg(headText(in));
    // The note after the close label prefers end-unknown over joined-into, so an incident with
    // both shows only the end-unknown note. A plain close gets an empty note.
    return QStringLiteral("%1  %2  阻塞结束%3 %4  持续 %5  最多阻塞 %6 个  最长等待 %7  %8")
        .arg(shownTime(in.last), oneLine(in.server),
             in.endUnknown ? QStringLiteral("（结束时间未知）")
             : in.joinedInto ? QStringLiteral("（并入 #%1）").arg(in.joinedInto)
                             : QString(),
             incidentNumber(in))
        .arg(readableWait(in.durationMs()))
        .arg(in.peakBlocked)
        .arg(readableWait(in.peakWaitMs))
        .arg(headText(in));
}

QJsonObject incidentJson(const Incident &in, bool carried)
{
    // Applied to every statement in the output: whole when `carried` is false, cut by
    // carriedStatement when it is true.
    const auto statement = [carried](const QString &text) { return carried ? carriedStatement(text) : text; };
    QJsonArray sessions;
    // One object per session recorded in the incident; its login time goes through serverTime so
    // it keeps milliseconds.
    for (const IncidentSession &s : in.sessions) {
        sessions.append(QJsonObject{
            {"spid", s.spid},
            {"login_time", serverTime(s.loginTime)},
            {"login", s.login},
            {"host", s.host},
            {"program", s.program},
            {"database", s.database},
            {"first_seen", shownTime(s.firstSeen)},
            {"last_seen", shownTime(s.lastSeen)},
            {"longest_wait_ms", s.longestWaitMs},
            {"wait_type", s.waitType},
            {"wait_resource", s.waitResource},
            {"object", textOrNull(s.object)},
            {"cause", textOrNull(s.cause)},
            {"statements", [&] {
                 QJsonArray texts;
                 for (const QString &t : s.statements)
                     texts.append(statement(t));
                 return texts;
             }()},
            {"head", s.wasHead},
            {"blocked", s.wasBlocked},
            {"blocked_session_seconds", s.blockedSessionSeconds},
        });
    }
    // Each recorded head entry, with its time and the head's spid and login time.
    QJsonArray heads;
    for (const IncidentHead &h : in.heads)
        heads.append(QJsonObject{{"time", shownTime(h.time)}, {"spid", h.spid}, {"login_time", serverTime(h.loginTime)}});
    // The chain as sampled at the peak, one object per session including its blocker spid, so a
    // reader can rebuild the same tree that incidentTree prints.
    QJsonArray chain;
    for (const SampledSession &s : in.peakChain)
        chain.append(QJsonObject{{"spid", s.spid},
                                 {"blocker", s.blocker},
                                 {"login_time", serverTime(s.loginTime)},
                                 {"wait_ms", s.waitMs},
                                 {"wait_type", s.waitType},
                                 {"wait_resource", s.waitResource},
                                 {"login", s.login},
                                 {"host", s.host},
                                 {"program", s.program},
                                 {"database", s.database},
                                 {"status", s.status},
                                 {"open_tran", s.openTran},
                                 {"statement", statement(s.statement)},
                                 {"object", textOrNull(s.object)},
                                 {"cause", textOrNull(s.cause)}});
    // Each timeline point is a three-element array: shown time, blocked count and longest wait in
    // ms.
    QJsonArray points;
    for (const IncidentPoint &p : in.points)
        points.append(QJsonArray{shownTime(p.time), p.blocked, p.longestWaitMs});
    // "end" is null while the incident is open, whereas "last_sample" always carries the last time
    // seen; "joined_into" is null when the incident was not joined.
    QJsonObject o{
        {"id", in.id},
        {"server", in.server},
        {"start", shownTime(in.first)},
        {"end", in.open ? QJsonValue() : QJsonValue(shownTime(in.last))},
        {"last_sample", shownTime(in.last)},
        {"open", in.open},
        {"end_unknown", in.endUnknown},
        {"joined_into", in.joinedInto ? QJsonValue(in.joinedInto) : QJsonValue()},
        {"quiet_hours", in.quietHours},
        {"duration_ms", in.durationMs()},
        {"samples", in.samples},
        {"peak_blocked", in.peakBlocked},
        {"peak_wait_ms", in.peakWaitMs},
        {"peak_wait_sum_ms", in.peakWaitSumMs},
        {"blocked_session_seconds", in.blockedSessionSeconds},
        {"object", textOrNull(in.object())},
        {"sessions", sessions},
        {"heads", heads},
        {"chain", chain},
        {"timeline", points},
    };
    // The head summary is added only when a main head exists. Its statement is the first of the
    // head's statements, or an empty string when it has none.
    if (const IncidentSession *head = in.mainHead())
        o.insert(QStringLiteral("head"), QJsonObject{{"spid", head->spid},
                                                     {"login", head->login},
                                                     {"host", head->host},
                                                     {"program", head->program},
                                                     {"statement", statement(head->statements.value(0))},
                                                     {"cause", textOrNull(head->cause)}});
    return o;
}

QStringList incidentTsvHeader()
{
    return {QStringLiteral("id"),          QStringLiteral("server"),       QStringLiteral("start"),
            QStringLiteral("end"),         QStringLiteral("duration_s"),   QStringLiteral("end_unknown"),
            QStringLiteral("peak_blocked"), QStringLiteral("longest_wait_ms"), QStringLiteral("head_spid"),
            QStringLiteral("head_login"),  QStringLiteral("head_host"),    QStringLiteral("head_program"),
            QStringLiteral("object"),      QStringLiteral("head_statement"), QStringLiteral("quiet_hours")};
}

// Fields follow the order of incidentTsvHeader, so the two must change together. Duration is in
// seconds with one decimal (12345 ms gives "12.3"). End is empty while open, flags are "1" or "0",
// and a zero head spid leaves that field empty.
QStringList incidentTsvFields(const IncidentSummary &in)
{
    return {QString::number(in.id),
            in.server,
            shownTime(in.first),
            in.open ? QString() : shownTime(in.last),
            QString::number(in.durationMs() / 1000.0, 'f', 1),
            in.endUnknown ? QStringLiteral("1") : QStringLiteral("0"),
            QString::number(in.peakBlocked),
            QString::number(in.peakWaitMs),
            in.headSpid ? QString::number(in.headSpid) : QString(),
            in.headLogin,
            in.headHost,
            in.headProgram,
            in.object,
            in.headStatement,
            in.quietHours ? QStringLiteral("1") : QStringLiteral("0")};
}

// Same facts as the TSV fields, with null for an open incident's end, an unjoined incident's join
// and an empty object. The head is always an object, even when its fields are empty.
QJsonObject summaryJson(const IncidentSummary &in)
{
    QJsonObject o{{"id", in.id},
            {"server", in.server},
            {"start", shownTime(in.first)},
            {"end", in.open ? QJsonValue() : QJsonValue(shownTime(in.last))},
            {"open", in.open},
            {"end_unknown", in.endUnknown},
            {"joined_into", in.joinedInto ? QJsonValue(in.joinedInto) : QJsonValue()},
            {"quiet_hours", in.quietHours},
            {"duration_ms", in.durationMs()},
            {"peak_blocked", in.peakBlocked},
            {"longest_wait_ms", in.peakWaitMs},
            {"blocked_session_seconds", in.blockedSessionSeconds},
            {"head", QJsonObject{{"spid", in.headSpid},
                                 {"login", in.headLogin},
                                 {"host", in.headHost},
                                 {"program", in.headProgram},
                                 {"statement", in.headStatement}}},
            {"object", in.object.isEmpty() ? QJsonValue() : QJsonValue(in.object)},
            {"joined_into", in.joinedInto ? QJsonValue(in.joinedInto) : QJsonValue()}};
    // The recorder key appears only when the summary names one.
    if (!in.recorder.isEmpty())
        o.insert(QStringLiteral("recorder"), in.recorder);
    return o;
}

namespace {

// Column widths come from displayWidth of the widest cell in each column, and rows may differ in
// length. Every cell but the last in a row is padded to its column width plus two spaces. For
// example, with "ab" and "abcd" in column 0, "ab" gets four spaces and "abcd" gets two. Each row
// ends with a newline.
QString aligned(const QVector<QStringList> &rows)
{
    QVector<int> widths;
    for (const QStringList &row : rows)
        for (int i = 0; i < row.size(); ++i) {
            // A row longer than all rows before it adds columns, each starting at width 0.
            if (widths.size() <= i)
                widths.append(0);
            widths[i] = qMax(widths[i], displayWidth(row.at(i)));
        }
    QString out;
    for (const QStringList &row : rows) {
        QString line;
        for (int i = 0; i < row.size(); ++i) {
            line += row.at(i);
            if (i + 1 < row.size())
                line += QString(widths[i] - displayWidth(row.at(i)) + 2, QLatin1Char(' '));
        }
        out += line + QLatin1Char('\n');
    }
    return out;
}

} // namespace

QString incidentTable(const QVector<IncidentSummary> &incidents)
{
    // An empty list gives a single fixed line instead of a header with no rows.
    if (incidents.isEmpty())
        return QStringLiteral("这段时间没有阻塞。\n");
    QVector<QStringList> rows{{QStringLiteral("编号"), QStringLiteral("开始"), QStringLiteral("持续"),
                               QStringLiteral("服务器"), QStringLiteral("源头"), QStringLiteral("最多阻塞"),
                               QStringLiteral("最长等待"), QStringLiteral("对象"), QStringLiteral("语句")}};
    for (const IncidentSummary &in : incidents) {
        // At most one status note is added, chosen in the order open, end unknown, joined; the
        // quiet-hours note is added on top of any of them.
        QString duration = readableWait(in.durationMs());
        if (in.open)
            duration += QStringLiteral("（进行中）");
        else if (in.endUnknown)
            duration += QStringLiteral("（结束未知）");
        else if (in.joinedInto)
            duration += QStringLiteral("（并入 #%1）").arg(in.joinedInto);
        if (in.quietHours)
            duration += QStringLiteral("（静默）");
        // A zero head spid shows a fixed marker in the head column and an empty object shows "-".
        // The statement is flattened and cut to 60 display columns.
        rows.append({QString::number(in.id), shownTime(in.first), duration, oneLine(in.server),
                     in.headSpid ? QStringLiteral("%1 %2 %3 %4").arg(in.headSpid).arg(oneLine(in.headLogin), oneLine(in.headHost), oneLine(in.headProgram))
                                 : QStringLiteral("未知"),
                     QString::number(in.peakBlocked), readableWait(in.peakWaitMs),
                     in.object.isEmpty() ? QStringLiteral("-") : oneLine(in.object),
                     cutToWidth(oneLine(in.headStatement), 60)});
    }
    return aligned(rows);
}

QString incidentTree(const Incident &in)
{
    // The header's status note prefers end-unknown over open, and the quiet-hours note follows
    // either one.
    QString out = QStringLiteral("#%1  %2  %3 至 %4%5  最多阻塞 %6 个会话  最长等待 %7")
                      .arg(in.id)
                      .arg(oneLine(in.server), shownTime(in.first), shownTime(in.last),
                           (in.endUnknown ? QStringLiteral("（结束未知）") : in.open ? QStringLiteral("（进行中）") : QString())
                               + (in.quietHours ? QStringLiteral("（静默）") : QString()))
                      .arg(in.peakBlocked)
                      .arg(readableWait(in.peakWaitMs));
    const QString object = in.object();
    if (!object.isEmpty())
        out += QStringLiteral("  对象 ") + oneLine(object);
    out += QLatin1Char('\n');
    const QVector<SampledSession> &chain = in.peakChain;
    // Whether a spid belongs to the chain sampled at the peak; used to find blockers that lie
    // outside the chain.
    const auto isIn = [&](qint64 spid) {
        return std::any_of(chain.begin(), chain.end(), [spid](const SampledSession &s) { return s.spid == spid; });
    };
    // One line per session: its spid, login, host and program. A blocked session then adds its
    // wait and its object, or the wait resource when it has no object. Any cause follows in
    // brackets, then the statement cut to 80 columns. Every part is flattened and the parts are
    // joined by two spaces.
    const auto line = [](const SampledSession &s) {
        QStringList parts{QString::number(s.spid), s.login, s.host, s.program};
        if (s.isBlocked())
            parts << QStringLiteral("%1 %2").arg(readableWait(s.waitMs), s.waitType);
        if (s.isBlocked() && !s.object.isEmpty())
            parts << s.object;
        else if (!s.waitResource.isEmpty() && s.isBlocked())
            parts << s.waitResource;
        if (!s.cause.isEmpty())
            parts << QStringLiteral("[%1]").arg(s.cause);
        if (!s.statement.isEmpty())
            parts << cutToWidth(oneLine(s.statement), 80);
        for (QString &part : parts)
            part = oneLine(part);
        return parts.join(QStringLiteral("  "));
    };
    // Prints, depth first, the sessions blocked by `spid`, each indented three more spaces under
    // its blocker. `seen` stops any session from being printed twice, so a blocker reached from
    // two heads, or a loop in the blocker links, cannot recurse without end.
    std::function<void(qint64, const QString &, QSet<qint64> &)> below = [&](qint64 spid, const QString &indent,
                                                                              QSet<qint64> &seen) {
        for (const SampledSession &s : chain) {
            if (!s.isBlocked() || s.blocker != spid || seen.contains(s.spid))
                continue;
            seen.insert(s.spid);
            out += indent + QStringLiteral("└─ ") + line(s) + QLatin1Char('\n');
            below(s.spid, indent + QStringLiteral("   "), seen);
        }
    };
    QSet<qint64> seen;
    // Heads: sessions not blocked, and blockers that are no session of the chain.
    QVector<qint64> heads;
    // Unblocked sessions of the chain come first, in chain order. Blockers absent from the chain
    // follow in the order first met, and the contains check adds each of them only once.
    for (const SampledSession &s : chain)
        if (!s.isBlocked())
            heads.append(s.spid);
    for (const SampledSession &s : chain)
        if (s.isBlocked() && !isIn(s.blocker) && !heads.contains(s.blocker))
            heads.append(s.blocker);
    // Each head starts a block after a blank line. A head found in the chain prints its own line.
    // A head outside the chain prints BlockingForest::negativeBlockerMeaning for a negative spid,
    // or a fixed note with the spid otherwise.
    for (const qint64 head : heads) {
        out += QLatin1Char('\n');
        const auto it = std::find_if(chain.begin(), chain.end(), [head](const SampledSession &s) { return s.spid == head; });
        out += it != chain.end() ? line(*it) : head < 0 ? BlockingForest::negativeBlockerMeaning(head)
                                                        : QStringLiteral("进程 %1（已不在结果中）").arg(head);
        out += QLatin1Char('\n');
        seen.insert(head);
        below(head, QString(), seen);
    }
    // After the tree come all statements of every session in the incident, not only those in the
    // peak chain. Each is cut by carriedStatement and prefixed with its spid, and the section is
    // left out when there are none.
    QStringList statements;
    for (const IncidentSession &s : in.sessions)
        for (const QString &t : s.statements)
            statements << QStringLiteral("%1: %2").arg(s.spid).arg(oneLine(carriedStatement(t)));
    if (!statements.isEmpty())
        out += QStringLiteral("\n语句：\n  ") + statements.join(QStringLiteral("\n  ")) + QLatin1Char('\n');
    return out;
}

// Each row's rank is its position counting from 1. Session-seconds are rounded to whole numbers,
// an empty key shows a fixed marker, and other keys are cut to 80 columns.
QString rankingTable(const QVector<RankingRow> &rows, const QString &grouping)
{
    if (rows.isEmpty())
        return QStringLiteral("这段时间没有阻塞。\n");
    QVector<QStringList> lines{{QStringLiteral("名次"), QStringLiteral("阻塞会话·秒"), QStringLiteral("事件数"), grouping}};
    int rank = 0;
    for (const RankingRow &r : rows)
        lines.append({QString::number(++rank), QString::number(r.blockedSessionSeconds, 'f', 0),
                      QString::number(r.incidents), r.key.isEmpty() ? QStringLiteral("（未知）") : cutToWidth(oneLine(r.key), 80)});
    return aligned(lines);
}
