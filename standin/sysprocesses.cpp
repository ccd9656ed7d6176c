#include "sysprocesses.h"

#include <iterator>

namespace standin {

namespace {

enum Id {
    Spid, Kpid, Blocked, WaitTime, LastWaitType, WaitResource, Dbid, Uid, Cpu, LoginTime, LastBatch,
    Ecid, OpenTran, Status, HostName, ProgramName, HostProcess, NtDomain, NetAddress, LoginName,
};

struct Definition
{
    const char *name;
    Column::Type type;
    int length;
};

// In the order of Id.
constexpr Definition definitions[] = {
    {"spid", Column::SmallInt, 0},      {"kpid", Column::SmallInt, 0},
    {"blocked", Column::SmallInt, 0},   {"waittime", Column::BigInt, 0},
    {"lastwaittype", Column::NChar, 32}, {"waitresource", Column::NChar, 256},
    {"dbid", Column::SmallInt, 0},      {"uid", Column::SmallInt, 0},
    {"cpu", Column::Int, 0},            {"login_time", Column::DateTime, 0},
    {"last_batch", Column::DateTime, 0}, {"ecid", Column::SmallInt, 0},
    {"open_tran", Column::SmallInt, 0}, {"status", Column::NChar, 30},
    {"hostname", Column::NChar, 128},   {"program_name", Column::NChar, 128},
    {"hostprocess", Column::NChar, 10}, {"nt_domain", Column::NChar, 128},
    {"net_address", Column::NChar, 12}, {"loginame", Column::NChar, 128},
};

} // namespace

void fillWait(Session *s, bool type, bool resource, bool time)
{
    QString waitType = QStringLiteral("MISCELLANEOUS");
    QString waitResource;
    qint64 waitTime = 0;
    if (s->blocked == s->spid) {
        waitType = QStringLiteral("CXPACKET");
        waitResource = QStringLiteral("exchangeEvent id=Pipe%1 WaitType=e_waitPipeGetRow nodeId=2")
                           .arg(0x1A2B3C4D00ull + quint64(s->spid) * 0x100 + quint64(s->ecid), 0, 16);
        waitTime = 120;
    } else if (s->blocked == -4) {
        waitType = QStringLiteral("PAGELATCH_EX");
        waitResource = QStringLiteral("%1:1:%2").arg(s->dbid).arg(100 + s->spid);
        waitTime = 850;
    } else if (s->blocked != 0) {
        // A reader waits for a shared lock, anything else for an exclusive one; the
        // victims of one blocker wait on the same key.
        const bool reads = s->inputbuffer
                           && s->inputbuffer->trimmed().startsWith(QLatin1String("select"), Qt::CaseInsensitive);
        waitType = reads ? QStringLiteral("LCK_M_S") : QStringLiteral("LCK_M_X");
        waitResource = QStringLiteral("KEY: %1:72057594045136896 (%2)")
                           .arg(s->dbid)
                           .arg(0x8194443284a0ull + quint64(s->blocked & 0xFFFF), 12, 16, QLatin1Char('0'));
        waitTime = 15000;
    }
    if (type)
        s->lastwaittype = waitType;
    if (resource)
        s->waitresource = waitResource;
    if (time)
        s->waittime = waitTime;
}

std::optional<int> ProcessColumns::find(const QString &name, bool caseSensitive)
{
    for (int i = 0; i < int(std::size(definitions)); ++i) {
        if (name.compare(QLatin1String(definitions[i].name), caseSensitive ? Qt::CaseSensitive : Qt::CaseInsensitive) == 0)
            return i;
    }
    return std::nullopt;
}

Column ProcessColumns::column(int index, const QString &spelt) const
{
    const Definition &d = definitions[index];
    const bool wide = m_wideSpids && (index == Spid || index == Blocked);
    return {spelt, wide ? Column::Int : d.type, d.length};
}

void ProcessColumns::writeValue(TokenWriter &w, const Session &s, int index) const
{
    const int spidBytes = m_wideSpids ? 4 : 2;
    const Definition &d = definitions[index];
    const auto text = [&](const QString &value) { writeNCharValue(w, &value, d.length); };
    switch (Id(index)) {
    case Spid: writeIntValue(w, spidBytes, s.spid); return;
    case Kpid: writeIntValue(w, 2, s.kpid); return;
    case Blocked: writeIntValue(w, spidBytes, s.blocked); return;
    case WaitTime: writeIntValue(w, 8, s.waittime); return;
    case LastWaitType: text(s.lastwaittype); return;
    case WaitResource: text(s.waitresource); return;
    case Dbid: writeIntValue(w, 2, s.dbid); return;
    case Uid: writeIntValue(w, 2, s.uid); return;
    case Cpu: writeIntValue(w, 4, s.cpu); return;
    case LoginTime: writeDateTimeValue(w, s.loginTime); return;
    case LastBatch: writeDateTimeValue(w, s.lastBatch); return;
    case Ecid: writeIntValue(w, 2, s.ecid); return;
    case OpenTran: writeIntValue(w, 2, s.openTran); return;
    case Status: text(s.status); return;
    case HostName: text(s.hostname); return;
    case ProgramName: text(s.programName); return;
    case HostProcess: text(s.hostprocess); return;
    case NtDomain: text(s.ntDomain); return;
    case NetAddress: text(s.netAddress); return;
    case LoginName: text(s.loginame); return;
    }
}

} // namespace standin
