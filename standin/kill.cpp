#include "connection.h"

#include "columns.h"

#include <QSet>
#include <QUuid>

#include <algorithm>
#include <iterator>

namespace standin {

namespace {

// sys.messages texts; severities as the server gives them.
QString notActive(qint64 spid)
{
    return QStringLiteral("Process ID %1 is not an active process ID.").arg(spid);
}

QString rollbackProgress(qint64 spid, const Session::Rollback &r)
{
    return QStringLiteral("SPID %1: transaction rollback in progress. Estimated rollback completion: %2%. "
                          "Estimated time remaining: %3 seconds.")
        .arg(spid)
        .arg(r.percent)
        .arg(r.secondsLeft);
}

struct ViewColumn
{
    const char *name;
    Column::Type type;
    int length;
};

constexpr ViewColumn sessionColumns[] = {
    {"session_id", Column::SmallInt, 0},       {"login_time", Column::DateTime, 0},
    {"host_name", Column::NVarChar, 128},      {"program_name", Column::NVarChar, 128},
    {"login_name", Column::NVarChar, 128},     {"is_user_process", Column::Bit, 0},
    {"status", Column::NVarChar, 30},          {"open_transaction_count", Column::Int, 0},
    {"database_id", Column::SmallInt, 0},
};

constexpr ViewColumn lockColumns[] = {
    {"request_session_id", Column::Int, 0},       {"request_owner_guid", Column::UniqueIdentifier, 0},
    {"resource_type", Column::NVarChar, 60},      {"resource_database_id", Column::Int, 0},
    {"request_mode", Column::NVarChar, 60},       {"request_status", Column::NVarChar, 60},
    {"request_owner_type", Column::NVarChar, 60},
};

template <std::size_t N>
int findColumn(const ViewColumn (&columns)[N], const QString &name, bool caseSensitive)
{
    for (std::size_t i = 0; i < N; ++i) {
        if (name.compare(QLatin1String(columns[i].name), caseSensitive ? Qt::CaseSensitive : Qt::CaseInsensitive) == 0)
            return int(i);
    }
    return -1;
}

} // namespace

Connection::KillAnswer Connection::killAnswer(const Command &command)
{
    KillAnswer a;
    a.answer = QStringLiteral("done");
    const auto fail = [&](int number, int severity, const QString &text) {
        a.error = number;
        a.severity = severity;
        a.text = text;
        a.answer = QStringLiteral("error %1").arg(number);
    };
    const auto progress = [&](int number, const QString &text, int percent) {
        a.notice = number;
        a.text = text;
        a.answer = QStringLiteral("rollback %1%").arg(percent);
    };
    const QString uow = command.uow;
    const auto uowProgress = [&](const Session::Rollback &r) {
        progress(6119,
                 QStringLiteral("Distributed transaction with UOW %1 is rolling back: estimated rollback completion: "
                                "%2%, estimated time left %3 seconds.")
                     .arg(uow)
                     .arg(r.percent)
                     .arg(r.secondsLeft),
                 r.percent);
    };

    if (!m_canKill) {
        fail(6102, 14, QStringLiteral("User does not have permission to use the KILL statement."));
    } else if (command.killSpid && command.statusOnly) {
        const qint64 spid = *command.killSpid;
        const Catalogue::KillState state = spid > 32767 ? Catalogue::KillState() : m_catalogue.rollbackStatus(int(spid));
        if (state.kind == Catalogue::KillState::NotActive)
            fail(6106, 16, notActive(spid));
        else if (state.kind == Catalogue::KillState::RollingBack)
            progress(6109, rollbackProgress(spid, state.rollback), state.rollback.percent);
        else
            fail(6120, 16, QStringLiteral("Status report cannot be obtained. Rollback operation for Process ID %1 is not in progress.").arg(spid));
    } else if (command.killSpid) {
        const qint64 spid = *command.killSpid;
        if (spid == m_spid) {
            fail(6104, 16, QStringLiteral("Cannot use KILL to kill your own process."));
        } else {
            const Catalogue::KillState state = spid > 32767 ? Catalogue::KillState() : m_catalogue.killSession(int(spid));
            switch (state.kind) {
            case Catalogue::KillState::NotActive: fail(6106, 16, notActive(spid)); break;
            case Catalogue::KillState::NotUserProcess: fail(6107, 14, QStringLiteral("Only user processes can be killed.")); break;
            case Catalogue::KillState::RollingBack: progress(6109, rollbackProgress(spid, state.rollback), state.rollback.percent); break;
            case Catalogue::KillState::Killed:
            case Catalogue::KillState::NotRollingBack: a.answer = QStringLiteral("killed"); break;
            }
        }
    } else if (command.statusOnly) {
        // Whether or not the unit of work exists: only a rollback in progress has a status.
        const Catalogue::KillState state = m_catalogue.uowRollbackStatus(uow);
        if (state.kind == Catalogue::KillState::RollingBack)
            uowProgress(state.rollback);
        else
            fail(6121, 16, QStringLiteral("Status report cannot be obtained. Rollback operation for UOW %1 is not in progress.").arg(uow));
    } else {
        const Catalogue::KillState state = QUuid(uow).isNull() ? Catalogue::KillState() : m_catalogue.killOrphanedTransaction(uow);
        if (state.kind == Catalogue::KillState::NotActive)
            fail(6110, 16, QStringLiteral("The distributed transaction with UOW %1 does not exist.").arg(uow));
        else if (state.kind == Catalogue::KillState::RollingBack)
            uowProgress(state.rollback);
        else
            a.answer = QStringLiteral("killed");
    }
    return a;
}

void Connection::kill(const Command &command)
{
    const QString target = command.killSpid ? QString::number(*command.killSpid)
                                            : QLatin1Char('\'') + command.uow + QLatin1Char('\'');
    const QString statement = QStringLiteral("kill %1%2").arg(target, command.statusOnly ? QStringLiteral(" with statusonly") : QString());
    const KillAnswer a = killAnswer(command);
    TokenWriter w;
    if (a.error)
        w.message(true, a.error, 1, a.severity, a.text);
    else if (a.notice)
        w.message(false, a.notice, 1, 10, a.text);
    log(QStringLiteral("kill"), statement, {{"answer", a.answer}});
    w.done(TokenDone, a.error ? DoneError : DoneFinal, CommandNone, 0);
    finish(w);
}

void Connection::guardedKill(const Command &command)
{
    // The reads see what this login may see, as the process table and the views do.
    std::vector<Session> live;
    const std::vector<const Session *> table = visibleProcesses(&live);
    int verdict = 0;
    const Session *target = nullptr;
    int blockedSessions = 0;
    if (command.killSpid) {
        const int spid = int(std::min<qint64>(*command.killSpid, INT32_MAX));
        for (const Session *s : table) {
            if (s->spid == spid && s->ecid == 0)
                target = s;
        }
        QSet<int> victims;
        for (const Session *v : table) {
            if (v->blocked == spid && v->spid != spid)
                victims.insert(v->spid);
        }
        blockedSessions = int(victims.size());
        SqlDateTime expected;
        const bool parsed = parseSqlDateTime(command.loginTime, &expected);
        if (!target)
            verdict = 1;
        else if (!parsed || target->loginTime.days != expected.days || target->loginTime.ticks != expected.ticks)
            verdict = 2;
        else if (spid == m_spid)
            verdict = 3;
        else if (!target->userProcess)
            verdict = 4;
        else if (blockedSessions == 0)
            verdict = 5;
    } else if (!m_viewServerState) {
        // The view refuses: that statement ends, the verdict stays null, no KILL runs.
        verdict = -1;
    } else {
        const std::vector<OrphanedTransaction> open = m_catalogue.orphanedTransactions();
        const QString key = QUuid(command.uow).toString(QUuid::WithoutBraces).toUpper();
        const bool holds = !QUuid(command.uow).isNull()
                           && std::any_of(open.begin(), open.end(), [&](const OrphanedTransaction &t) { return t.uow == key; });
        verdict = holds ? 0 : 1;
    }

    TokenWriter w;
    if (verdict < 0) {
        w.message(true, 300, 1, 14, QStringLiteral("VIEW SERVER STATE permission was denied on object 'server', database 'master'."));
        w.message(true, 297, 1, 16, QStringLiteral("The user does not have permission to perform this action."));
    }
    std::optional<int> killError;
    QString killMessage;
    if (verdict == 0) {
        Command kill = command;
        kill.kind = Command::Kill;
        const KillAnswer a = killAnswer(kill);
        if (a.error) {
            killError = a.error;
            killMessage = a.text;
        } else if (a.notice) {
            w.message(false, a.notice, 1, 10, a.text);
        }
        const QString target = command.killSpid ? QString::number(*command.killSpid)
                                                : QLatin1Char('\'') + command.uow + QLatin1Char('\'');
        log(QStringLiteral("kill"), QStringLiteral("kill %1").arg(target), {{"answer", a.answer}, {"guarded", true}});
    }
    const std::vector<Column> columns = {
        {QStringLiteral("verdict"), Column::Int, 0},          {QStringLiteral("login_time"), Column::DateTime, 0},
        {QStringLiteral("host_name"), Column::NVarChar, 128}, {QStringLiteral("program_name"), Column::NVarChar, 128},
        {QStringLiteral("blocked_sessions"), Column::Int, 0}, {QStringLiteral("own_spid"), Column::SmallInt, 0},
        {QStringLiteral("kill_error"), Column::Int, 0},       {QStringLiteral("kill_message"), Column::NVarChar, 4000},
    };
    writeColumnMetadata(w, columns, m_catalogue.collation().bytes);
    w.row();
    writeIntValue(w, 4, verdict < 0 ? std::nullopt : std::optional<int64_t>(verdict));
    const bool session = command.killSpid.has_value();
    writeDateTimeValue(w, session && target ? std::optional<SqlDateTime>(target->loginTime) : std::nullopt);
    writeNVarCharValue(w, session && target ? &target->hostname : nullptr, 128);
    writeNVarCharValue(w, session && target ? &target->programName : nullptr, 128);
    writeIntValue(w, 4, session ? std::optional<int64_t>(blockedSessions) : std::nullopt);
    writeIntValue(w, 2, m_spid);
    writeIntValue(w, 4, killError ? std::optional<int64_t>(*killError) : std::nullopt);
    writeNVarCharValue(w, killError ? &killMessage : nullptr, 4000);
    w.done(TokenDone, DoneFinal, CommandSelect, 0);
    finish(w);
}

void Connection::sessions(const Command &command)
{
    const bool cs = m_catalogue.collation().caseSensitive;
    TokenWriter w;
    std::vector<Column> columns;
    std::vector<int> at;
    bool failed = false;
    for (const Command::Item &item : command.items) {
        if (item.kind != Command::Item::Column) {
            columns.push_back({item.alias, item.kind == Command::Item::Spid ? Column::SmallInt : Column::Int, 0});
            at.push_back(-1);
            continue;
        }
        const int index = findColumn(sessionColumns, item.name, cs);
        if (index < 0) {
            w.message(true, 207, 1, 16, QStringLiteral("Invalid column name '%1'.").arg(item.name));
            failed = true;
            continue;
        }
        const ViewColumn &c = sessionColumns[index];
        columns.push_back({item.alias.isEmpty() ? item.name : item.alias, c.type, c.length});
        at.push_back(index);
    }
    if (failed) {
        w.done(TokenDone, DoneError, CommandNone, 0);
        finish(w);
        return;
    }
    // A login without VIEW SERVER STATE sees its own session alone, here as in the
    // process table.
    std::vector<Session> live;
    const std::vector<const Session *> table = visibleProcesses(&live);
    writeColumnMetadata(w, columns, m_catalogue.collation().bytes);
    uint64_t count = 0;
    for (const Session *s : table) {
        if (s->ecid != 0 || (command.whereId && s->spid != *command.whereId))
            continue;
        w.row();
        for (std::size_t i = 0; i < columns.size(); ++i) {
            const Command::Item &item = command.items[i];
            if (item.kind == Command::Item::Spid) {
                writeIntValue(w, 2, m_spid);
                continue;
            }
            if (item.kind == Command::Item::BlockedCount) {
                QSet<int> victims;
                for (const Session *v : table) {
                    if (v->blocked == item.spid && v->spid != item.spid)
                        victims.insert(v->spid);
                }
                writeIntValue(w, 4, victims.size());
                continue;
            }
            const QString status = s->status.trimmed();
            switch (at[i]) {
            case 0: writeIntValue(w, 2, s->spid); break;
            case 1: writeDateTimeValue(w, s->loginTime); break;
            case 2: writeNVarCharValue(w, &s->hostname, 128); break;
            case 3: writeNVarCharValue(w, &s->programName, 128); break;
            case 4: writeNVarCharValue(w, &s->loginame, 128); break;
            case 5: writeIntValue(w, 1, s->userProcess ? 1 : 0); break;
            case 6: writeNVarCharValue(w, &status, 30); break;
            case 7: writeIntValue(w, 4, s->openTran); break;
            default: writeIntValue(w, 2, s->dbid); break;
            }
        }
        ++count;
    }
    w.done(TokenDone, DoneCount, CommandSelect, count);
    finish(w);
}

void Connection::tranLocks(const Command &command)
{
    if (!m_viewServerState) {
        TokenWriter w;
        w.message(true, 300, 1, 14, QStringLiteral("VIEW SERVER STATE permission was denied on object 'server', database 'master'."));
        w.message(true, 297, 1, 16, QStringLiteral("The user does not have permission to perform this action."));
        w.done(TokenDone, DoneError, CommandNone, 0);
        finish(w);
        return;
    }
    const bool cs = m_catalogue.collation().caseSensitive;
    TokenWriter w;
    std::vector<Column> columns;
    std::vector<int> at;
    for (const Command::Item &item : command.items) {
        const int index = findColumn(lockColumns, item.name, cs);
        if (index < 0) {
            errorReply(207, 1, 16, QStringLiteral("Invalid column name '%1'.").arg(item.name));
            return;
        }
        const ViewColumn &c = lockColumns[index];
        columns.push_back({item.alias.isEmpty() ? item.name : item.alias, c.type, c.length});
        at.push_back(index);
    }
    // Only the locks of orphaned distributed transactions are modelled.
    std::vector<OrphanedTransaction> orphans = m_catalogue.orphanedTransactions();
    if (command.whereId && *command.whereId != -2)
        orphans.clear();
    writeColumnMetadata(w, columns, m_catalogue.collation().bytes);
    const QString key = QStringLiteral("KEY"), exclusive = QStringLiteral("X"), grant = QStringLiteral("GRANT"),
                  owner = QStringLiteral("TRANSACTION");
    for (const OrphanedTransaction &t : orphans) {
        w.row();
        for (const int index : at) {
            switch (index) {
            case 0: writeIntValue(w, 4, -2); break;
            case 1: writeGuidValue(w, t.uow); break;
            case 2: writeNVarCharValue(w, &key, 60); break;
            case 3: writeIntValue(w, 4, t.databaseId); break;
            case 4: writeNVarCharValue(w, &exclusive, 60); break;
            case 5: writeNVarCharValue(w, &grant, 60); break;
            default: writeNVarCharValue(w, &owner, 60); break;
            }
        }
    }
    w.done(TokenDone, DoneCount, CommandSelect, orphans.size());
    finish(w);
}

} // namespace standin
