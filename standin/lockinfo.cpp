/*
 * Builds and writes the result set of the lock-information procedure. computeLockInfo picks the
 * head blockers and the blocked rows from a table of thread rows, orders them head-then-victims,
 * numbers them, and then sorts them by spid. LockInfoWriter fixes the spid column type and the
 * three flag texts once, in its constructor. It then writes the column metadata and, per writeRow
 * call, one row. The writer keeps references to the procedure and the scenario, so both must
 * outlive it.
 */
#include "lockinfo.h"

#include "columns.h"

#include <QSet>

#include <algorithm>

namespace standin {

namespace {

// Maps a flag to its display text; Normal, and any value outside the enum, falls through to the
// Normal text.
QString flagText(LockInfoRow::Flag flag)
{
    switch (flag) {
    case LockInfoRow::Head: return QStringLiteral("死锁的进程");
    case LockInfoRow::Victim: return QStringLiteral("|_牺牲品_>");
    case LockInfoRow::Normal: break;
    }
    return QStringLiteral("正常的进程");
}

// The text as it reads after a round trip through a non-Unicode column of the code
// page: characters the code page lacks become '?'.
QString throughCodePage(const QString &text, int codePage)
{
    static const QString cp1252Extras = QStringLiteral("€‚ƒ„…†‡ˆ‰Š‹ŒŽ‘’“”•–—˜™š›œžŸ");
    QString out = text;
    for (QChar &c : out) {
        const char16_t u = c.unicode();
        if (u < 0x80)
            continue;
        bool kept;
        if (codePage == 936) {
            kept = (u >= 0x4E00 && u <= 0x9FA5) || (u >= 0x3000 && u <= 0x303F) || (u >= 0xFF01 && u <= 0xFF5E)
                   || (u >= 0x0391 && u <= 0x03C9) || (u >= 0x0410 && u <= 0x044F) || u == 0x00B7
                   || u == 0x00D7 || u == 0x00F7 || (u >= 0x2010 && u <= 0x203B);
        } else {
            kept = (u >= 0xA0 && u <= 0xFF) || cp1252Extras.contains(c);
        }
        if (!kept)
            c = QLatin1Char('?');
    }
    return out;
}

} // namespace

std::vector<LockInfoRow> computeLockInfo(const std::vector<const Session *> &table, bool showIfNoLock)
{
    // Every spid that some row names as its blocker.
    QSet<int> blockers;
    for (const Session *s : table) {
        if (s->blocked != 0)
            blockers.insert(s->blocked);
    }
    struct Keyed
    {
        int s1, s2;
        LockInfoRow row;
    };
    std::vector<Keyed> keyed;
    for (const Session *s : table) {
        // A row is a head when it blocks others and is itself unblocked; a blocked row is a victim
        // keyed under its blocker. Head 52 gets (52,0) and row 60 blocked by 52 gets (52,1), so
        // each head sorts just before its victims. A blocker that is itself blocked gets only its
        // victim row.
        if (s->blocked == 0 && blockers.contains(s->spid))
            keyed.push_back({s->spid, 0, {0, LockInfoRow::Head, s}});
        else if (s->blocked != 0)
            keyed.push_back({s->blocked, 1, {0, LockInfoRow::Victim, s}});
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed &a, const Keyed &b) {
        if (a.s1 != b.s1)
            return a.s1 < b.s1;
        if (a.s2 != b.s2)
            return a.s2 < b.s2;
        // Ties fall to spid and then ecid, so the threads of one session stay in thread order.
        if (a.row.session->spid != b.row.session->spid)
            return a.row.session->spid < b.row.session->spid;
        return a.row.session->ecid < b.row.session->ecid;
    });
    std::vector<LockInfoRow> rows;
    rows.reserve(keyed.empty() ? (showIfNoLock ? table.size() : 0) : keyed.size());
    for (const Keyed &k : keyed)
        rows.push_back(k.row);
    // Only when no row blocks or is blocked does showIfNoLock list every row, as Normal, in table
    // order.
    if (rows.empty() && showIfNoLock) {
        for (const Session *s : table)
            rows.push_back({0, LockInfoRow::Normal, s});
    }
    // Ids follow the head-then-victims order before the final sort. With head 52 and victims 50
    // and 60, the keyed order 52, 50, 60 gives ids 1, 2, 3; after the sort by spid the rows read
    // 50 (id 2), 52 (id 1), 60 (id 3).
    for (std::size_t i = 0; i < rows.size(); ++i)
        rows[i].id = int(i + 1);
    std::stable_sort(rows.begin(), rows.end(), [](const LockInfoRow &a, const LockInfoRow &b) {
        return a.session->spid < b.session->spid;
    });
    return rows;
}

LockInfoWriter::LockInfoWriter(const std::vector<LockInfoRow> &rows, const Procedure &procedure,
                               const Scenario &scenario)
    : m_procedure(procedure), m_scenario(scenario)
{
    // The largest spid or blocker across the rows decides the type: 40000 needs int. With no rows
    // the maximum stays 0 and the type is smallint.
    int maxSpid = 0;
    for (const LockInfoRow &row : rows)
        maxSpid = std::max({maxSpid, row.session->spid, row.session->blocked});
    // Negative blockers (-2, -3, -4) fit either type.
    m_spidType = maxSpid > 32767 ? Column::Int : Column::SmallInt;
    // The three flag texts are prepared once; with plainFlagLiterals they carry the '?' that the
    // collation's code page would leave.
    for (int f = 0; f < 3; ++f) {
        m_flags[f] = flagText(LockInfoRow::Flag(f));
        if (procedure.plainFlagLiterals)
            m_flags[f] = throughCodePage(m_flags[f], scenario.collation.codePage);
    }
}

void LockInfoWriter::writeColumns(TokenWriter &w) const
{
    // The order and lengths here must match the write calls in writeRow, which repeat the same
    // limits (10, 128, 30, 12).
    const std::vector<Column> columns = {
        {QStringLiteral("id"), Column::Int, 0},
        {QStringLiteral("标志"), Column::NVarChar, 10},
        {QStringLiteral("进程ID"), m_spidType, 0},
        {QStringLiteral("线程ID"), Column::SmallInt, 0},
        {QStringLiteral("块进程ID"), m_spidType, 0},
        {QStringLiteral("数据库ID"), Column::SmallInt, 0},
        {QStringLiteral("数据库名"), Column::NVarChar, 128},
        {QStringLiteral("用户ID"), Column::SmallInt, 0},
        {QStringLiteral("用户名"), Column::NChar, 128},
        {QStringLiteral("累计CPU时间"), Column::Int, 0},
        {QStringLiteral("登陆时间"), Column::DateTime, 0},
        {QStringLiteral("打开事务数"), Column::SmallInt, 0},
        {QStringLiteral("进程状态"), Column::NChar, 30},
        {QStringLiteral("工作站名"), Column::NChar, 128},
        {QStringLiteral("应用程序名"), Column::NChar, 128},
        {QStringLiteral("工作站进程ID"), Column::NChar, 10},
        {QStringLiteral("域名"), Column::NChar, 128},
        {QStringLiteral("网卡地址"), Column::NChar, 12},
        {QStringLiteral("进程的SQL语句"), Column::NVarCharMax, 0},
    };
    writeColumnMetadata(w, columns, m_scenario.collation.bytes);
}

void LockInfoWriter::writeRow(TokenWriter &w, const LockInfoRow &row) const
{
    // Spid and blocker values are written 4 or 2 bytes wide to agree with the metadata type chosen
    // in the constructor.
    const int spidBytes = m_spidType == Column::Int ? 4 : 2;
    const Session &s = *row.session;
    w.row();
    writeIntValue(w, 4, row.id);
    writeNVarCharValue(w, &m_flags[row.flag], 10);
    writeIntValue(w, spidBytes, s.spid);
    writeIntValue(w, 2, s.kpid);
    writeIntValue(w, spidBytes, s.blocked);
    writeIntValue(w, 2, s.dbid);
    const auto db = m_scenario.databases.constFind(s.dbid);
    // A dbid missing from the scenario's databases gives a null database name.
    writeNVarCharValue(w, db == m_scenario.databases.cend() ? nullptr : &*db, 128);
    writeIntValue(w, 2, s.uid);
    writeNCharValue(w, &s.loginame, 128);
    writeIntValue(w, 4, s.cpu);
    writeDateTimeValue(w, s.loginTime);
    writeIntValue(w, 2, s.openTran);
    writeNCharValue(w, &s.status, 30);
    writeNCharValue(w, &s.hostname, 128);
    writeNCharValue(w, &s.programName, 128);
    writeNCharValue(w, &s.hostprocess, 10);
    writeNCharValue(w, &s.ntDomain, 128);
    writeNCharValue(w, &s.netAddress, 12);
    // The statement is null when the session left before its input buffer was read or has none.
    // Otherwise it is sent unchanged or, with statementInCodePage, through the code-page
    // approximation.
    if (s.goneBeforeInputbuffer || !s.inputbuffer) {
        writeNVarCharMaxValue(w, nullptr);
    } else if (m_procedure.statementInCodePage) {
        const QString converted = throughCodePage(*s.inputbuffer, m_scenario.collation.codePage);
        writeNVarCharMaxValue(w, &converted);
    } else {
        writeNVarCharMaxValue(w, &*s.inputbuffer);
    }
}

} // namespace standin
