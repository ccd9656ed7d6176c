#include "connection.h"
#include "sysprocesses.h"

#include <QRegularExpression>
#include <QSet>

namespace standin {

namespace {

// The select lists and filters the recorder sends, whitespace collapsed, lower case.
const QString sampleColumns[] = {
    QStringLiteral("spid"),         QStringLiteral("ecid"),        QStringLiteral("blocked"),
    QStringLiteral("login_time"),   QStringLiteral("waittime"),    QStringLiteral("lastwaittype"),
    QStringLiteral("waitresource"), QStringLiteral("loginame"),    QStringLiteral("hostname"),
    QStringLiteral("program_name"), QStringLiteral("db_name(dbid) as dbname"), QStringLiteral("status"),
    QStringLiteral("open_tran"),    QStringLiteral("last_batch"),
};

QString sampleStatement()
{
    QStringList columns;
    for (const QString &c : sampleColumns)
        columns << c;
    return QStringLiteral("select ") + columns.join(QStringLiteral(", "))
           + QStringLiteral(" from master..sysprocesses where blocked <> 0 or (open_tran > 0 and status = 'sleeping') "
                            "or spid in (select blocked from master..sysprocesses where blocked > 0)");
}

} // namespace

std::optional<Command> recogniseMonitoringRead(const QString &batch)
{
    static const QRegularExpression sets(QStringLiteral(R"(^\s*(?:set\s+[a-z_ ]+[a-z0-9_ ]*;\s*)+)"),
                                         QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = sets.match(batch);
    if (!m.hasMatch())
        return std::nullopt;
    QString rest = batch.mid(m.capturedEnd()).simplified().toLower();
    while (rest.endsWith(QLatin1Char(';')))
        rest.chop(1);
    Command c;
    if (rest == sampleStatement()) {
        c.kind = Command::BlockingSample;
        return c;
    }
    static const QRegularExpression buffers(QStringLiteral(
        R"(^select s\.session_id, b\.event_info from sys\.dm_exec_sessions s cross apply )"
        R"(sys\.dm_exec_input_buffer\(s\.session_id, null\) b where s\.session_id in \((\d+(?:, \d+)*)\)$)"));
    // The same read behind the version test, with the connection's last batch before 2014 SP2.
    static const QRegularExpression guarded(QStringLiteral(
        R"(^declare @version nvarchar\(128\) = convert\(nvarchar\(128\), serverproperty\('productversion'\)\); )"
        R"(declare @major int = cast\(parsename\(@version, 4\) as int\); )"
        R"(declare @cloud bit = case when cast\(serverproperty\('engineedition'\) as int\) in \(5, 8\) then 1 else 0 end; )"
        R"(if @cloud = 1 or @major > 12 or \(@major = 12 and cast\(parsename\(@version, 2\) as int\) >= 5000\) )"
        R"(exec sp_executesql n'select s\.session_id, b\.event_info from sys\.dm_exec_sessions s cross apply )"
        R"(sys\.dm_exec_input_buffer\(s\.session_id, null\) b where s\.session_id in \((\d+(?:, \d+)*)\)'; else )"
        R"(select s\.session_id, t\.text as event_info from sys\.dm_exec_sessions s join sys\.dm_exec_connections c )"
        R"(on c\.session_id = s\.session_id and c\.parent_connection_id is null cross apply )"
        R"(sys\.dm_exec_sql_text\(c\.most_recent_sql_handle\) t where s\.session_id in \(\1\)$)"));
    QRegularExpressionMatch b = buffers.match(rest);
    c.versionGuarded = !b.hasMatch();
    if (!b.hasMatch())
        b = guarded.match(rest);
    if (!b.hasMatch())
        return std::nullopt;
    c.kind = Command::InputBuffers;
    for (const QString &id : b.captured(1).split(QStringLiteral(", ")))
        c.sessionIds.push_back(id.toLongLong());
    return c;
}

void Connection::blockingSample()
{
    std::vector<Session> live;
    const std::vector<const Session *> table = visibleProcesses(&live);
    QSet<int> blockers;
    for (const Session *s : table)
        if (s->blocked > 0)
            blockers.insert(s->blocked);
    const bool wide = std::any_of(table.begin(), table.end(),
                                  [](const Session *s) { return s->spid > 32767 || s->blocked > 32767; });
    const ProcessColumns processColumns(wide);
    const bool cs = m_catalogue.collation().caseSensitive;
    std::vector<Column> columns;
    std::vector<int> indexes;
    for (const QString &name : sampleColumns) {
        if (name.startsWith(QLatin1String("db_name"))) {
            columns.push_back({QStringLiteral("dbname"), Column::NVarChar, 128});
            indexes.push_back(-1);
        } else {
            const int index = *ProcessColumns::find(name, cs);
            columns.push_back(processColumns.column(index, name));
            indexes.push_back(index);
        }
    }
    TokenWriter w;
    writeColumnMetadata(w, columns, m_catalogue.collation().bytes);
    const QMap<int, QString> &databases = m_catalogue.scenario().databases;
    uint64_t count = 0;
    const bool stalls = m_catalogue.stalls();
    for (const Session *s : table) {
        if (stalls && count == 1) {
            RowFault stall;
            stall.kind = RowFault::Stall;
            breakReply(w, stall, int(count));
            return;
        }
        const bool sleepingWithTran = s->openTran > 0 && s->status.trimmed() == QLatin1String("sleeping");
        if (s->blocked == 0 && !sleepingWithTran && !blockers.contains(s->spid))
            continue;
        w.row();
        for (const int index : indexes) {
            if (index >= 0) {
                processColumns.writeValue(w, *s, index);
            } else {
                const auto db = databases.constFind(s->dbid);
                writeNVarCharValue(w, db == databases.cend() ? nullptr : &*db, 128);
            }
        }
        ++count;
        if (!flushSome(w))
            return;
    }
    w.done(TokenDone, DoneCount, CommandSelect, count);
    finish(w);
}

void Connection::inputBuffers(const Command &command)
{
    if (!command.versionGuarded && !m_catalogue.scenario().server.hasInputBufferFunction()) {
        errorReply(208, 1, 16, QStringLiteral("Invalid object name 'sys.dm_exec_input_buffer'."));
        return;
    }
    std::vector<Session> live;
    const std::vector<const Session *> table = visibleProcesses(&live);
    const std::vector<Column> columns = {{QStringLiteral("session_id"), Column::SmallInt, 0},
                                         {QStringLiteral("event_info"), Column::NVarCharMax, 0}};
    TokenWriter w;
    writeColumnMetadata(w, columns, m_catalogue.collation().bytes);
    uint64_t count = 0;
    for (const Session *s : table) {
        if (s->ecid != 0 || s->goneBeforeInputbuffer
            || std::find(command.sessionIds.begin(), command.sessionIds.end(), s->spid) == command.sessionIds.end())
            continue;
        // Before 2014 SP2 the guarded read falls back to the connection's last batch.
        const SessionModel *facts = m_catalogue.scenario().server.session(s->spid);
        const bool fallback = !m_catalogue.scenario().server.hasInputBufferFunction();
        const QString *text = fallback && facts && !facts->mostRecentSql.isEmpty() ? &facts->mostRecentSql
                              : s->inputbuffer                                      ? &*s->inputbuffer
                                                                                    : nullptr;
        w.row();
        writeIntValue(w, 2, s->spid);
        writeNVarCharMaxValue(w, text);
        ++count;
    }
    w.done(TokenDone, DoneCount, CommandSelect, count);
    finish(w);
}

} // namespace standin
