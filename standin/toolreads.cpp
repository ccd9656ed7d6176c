/*
 * Recognises the monitoring tool's fixed read batches by their text and pulls the parts that vary
 * into a ToolRead. A batch must first match the lock-timeout envelope. Its body is then tried
 * against each known shape in turn, each shape anchored at both ends, and the first match fixes
 * the kind. Flags record which version or edition guards the batch carries, so a reply can follow
 * the branch the server would take. Anything else yields no value.
 */
#include "toolreads.h"

#include <QRegularExpression>

namespace standin {

namespace {

// Parses an id list as the patterns capture it: digits, commas and spaces, or the word null. Null
// gives an empty list, and a part that is not a number becomes 0.
std::vector<qint64> numbers(const QString &list)
{
    std::vector<qint64> out;
    if (list.trimmed() == QLatin1String("null"))
        return out;
    for (const QString &part : list.split(QLatin1Char(',')))
        out.push_back(part.trimmed().toLongLong());
    return out;
}

} // namespace

std::optional<ToolRead> recogniseToolRead(const QString &batch)
{
    // The body must sit between these exact SET lines, with each newline in place;
    // DotMatchesEverything lets the body span lines. The lock timeout may be negative, such as -1.
    static const QRegularExpression envelope(
        QStringLiteral(R"(^SET LOCK_TIMEOUT (-?\d+); SET DEADLOCK_PRIORITY LOW; SET TRANSACTION ISOLATION LEVEL READ UNCOMMITTED;\n(.*)\nSET TRANSACTION ISOLATION LEVEL READ COMMITTED; SET DEADLOCK_PRIORITY NORMAL; SET LOCK_TIMEOUT -1;$)"),
        QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch e = envelope.match(batch);
    if (!e.hasMatch())
        return std::nullopt;
    ToolRead read;
    read.lockTimeoutMs = e.captured(1).toInt();
    const QString body = e.captured(2);

    // Captures the session ids, the text that joins the session and database parts, and the
    // database ids.
    static const QRegularExpression facts(
        QStringLiteral(R"(^declare .*?declare @q nvarchar\(max\) = cast\(N'' as nvarchar\(max\)\) \+ N'select N''S'' as row_kind, .*where s\.session_id in \(([\d, ]+|null)\)(;\nbegin try | union all )select N''D'',? .* from sys\.databases d where d\.database_id in \(([\d, ]+|null)\).*';\nexec sp_executesql @q, N'@major int', @major;$)"),
        QRegularExpression::DotMatchesEverythingOption);
    QRegularExpressionMatch m = facts.match(body);
    if (m.hasMatch()) {
        read.kind = ToolRead::Facts;
        read.sessionIds = numbers(m.captured(1));
        // A joining text that begins ";\nbegin try " means the database rows come in their own
        // statement; " union all " means the same statement.
        read.databasesApart = m.captured(2).startsWith(QLatin1Char(';'));
        read.databaseIds = numbers(m.captured(3));
        // The first "session_id in (...) then " list names the sessions whose text is read. When
        // it is absent, textIds keeps the value ToolRead gives it.
        static const QRegularExpression texts(QStringLiteral(R"(s\.session_id in \(([\d, ]+|null)\) then )"));
        if (const QRegularExpressionMatch t = texts.match(body); t.hasMatch())
            read.textIds = numbers(t.captured(1));
        static const QRegularExpression current(QStringLiteral(R"(s\.session_id not in \(([\d, ]+|null)\) then null)"));
        if (const QRegularExpressionMatch c = current.match(body); c.hasMatch()) {
            // A not-in list of null sets currentForAll and leaves currentIds empty.
            read.currentForAll = c.captured(1) == QLatin1String("null");
            read.currentIds = numbers(c.captured(1));
        }
        read.guardKnowsEdition = body.contains(QLatin1String("case when @cloud = 1 or "));
        read.connectionByTransport = body.contains(QLatin1String("c.net_transport <> N''Session''"));
        // Two spellings of the major-13 guard map to the same value. With neither guard,
        // inputBufferGuard keeps its default.
        if (body.contains(QLatin1String("case when @major >= 13 then N'outer apply sys.dm_exec_input_buffer"))
            || body.contains(QLatin1String("case when @cloud = 1 or @major >= 13 then N'outer apply sys.dm_exec_input_buffer")))
            read.inputBufferGuard = ToolRead::FromMajor13;
        else if (body.contains(QLatin1String("case when @cloud = 1 or @major > 12 or (@major = 12 and cast(parsename(@version, 2) as int) >= 5000) then N'outer apply sys.dm_exec_input_buffer")))
            read.inputBufferGuard = ToolRead::From2014Sp2;
        return read;
    }

    // A name-lookup batch is a run of set @proc blocks, one per database.
    static const QRegularExpression names(QStringLiteral(R"(^declare @proc nvarchar\(300\);\n(set @proc = .*)$)"),
                                          QRegularExpression::DotMatchesEverythingOption);
    m = names.match(body);
    if (m.hasMatch()) {
        read.kind = ToolRead::Names;
        // Each block yields its database id from db_name(N), its key tuples and the rest of its
        // inner batch, where guarded page reads are sought. The lazy .*? keeps one match from
        // running into the next block.
        static const QRegularExpression lookup(
            QStringLiteral(R"(set @proc = quotename\(db_name\((\d+)\)\) \+ N'\.sys\.sp_executesql';\nif @proc is null .*?\nelse begin try exec @proc N'declare @k table .*?\ninsert @k \(kind, id1, id2\) values (.*?);\n(.*?)';\nend try begin catch select N'E'[^\n]*\nend catch;)"),
            QRegularExpression::DotMatchesEverythingOption);
        static const QRegularExpression tuple(QStringLiteral(R"(\(N''([HOP])'', (-?\d+), (-?\d+)\))"));
        static const QRegularExpression guarded(
            QStringLiteral(R"(begin try update @k set object_id = i\.object_id, index_id = i\.index_id from sys\.dm_db_page_info\(db_id\(\), (\d+), (\d+), ''LIMITED''\) i )"));
        for (auto it = lookup.globalMatch(m.captured(1)); it.hasNext();) {
            const QRegularExpressionMatch l = it.next();
            ToolRead::Lookup one;
            one.databaseId = l.captured(1).toInt();
            for (auto t = tuple.globalMatch(l.captured(2)); t.hasNext();) {
                const QRegularExpressionMatch k = t.next();
                // A tuple (N''O'', 5, -1) becomes kind 'O' with ids 5 and -1.
                one.keys.push_back({char(k.captured(1).at(0).toLatin1()), k.captured(2).toLongLong(), k.captured(3).toLongLong()});
            }
            for (auto g = guarded.globalMatch(l.captured(3)); g.hasNext();) {
                const QRegularExpressionMatch p = g.next();
                // Each page read wrapped in begin try is recorded as the two numbers of its
                // dm_db_page_info call.
                one.guardedPages.insert({p.captured(1).toLongLong(), p.captured(2).toLongLong()});
            }
            read.lookups.push_back(one);
        }
        // A names batch with no readable block is not recognised, and the later shapes are not
        // tried.
        if (read.lookups.empty())
            return std::nullopt;
        return read;
    }

    // The read of the system_health session: its cursor is all that varies. Only a batch
    // that falls back on the ring buffer after 40538 and reads again from the oldest file
    // when a cursor brings nothing is answered.
    static const QRegularExpression health(
        QStringLiteral(R"(^set textsize 2147483647;\ndeclare @version .*\ndeclare @from_file nvarchar\(260\) = (null|N'((?:[^']|'')*)'), @from_offset bigint = (null|\d+), @newest bit = ([01]);\n.*from sys\.dm_xe_sessions s where s\.name = N'system_health';\n.*sys\.dm_xe_session_object_columns .*sys\.fn_xe_file_target_read_file\(@path, null, @from_file, @from_offset\).*if error_number\(\) = 40538 select @source = N'R'.*if @source = N'F' and @read = 0 and @from_file is not null and @from_file <> isnull\(@current, N''\) begin set @restarted = 1;.*select @source as source, @restarted as restarted, @major as major_version, @edition as engine_edition, @path as path, @error as error_number, @message as error_message, convert\(nvarchar\(33\), sysutcdatetime\(\), 126\) as server_utc;$)"),
        QRegularExpression::DotMatchesEverythingOption);
    m = health.match(body);
    if (m.hasMatch()) {
        read.kind = ToolRead::SystemHealth;
        if (m.captured(1) != QLatin1String("null")) {
            // The quoted file name is unescaped, so '' becomes '; a null offset becomes -1. A null
            // file leaves both fields as ToolRead sets them.
            read.fromFile = m.captured(2).replace(QLatin1String("''"), QLatin1String("'"));
            read.fromOffset = m.captured(3) == QLatin1String("null") ? -1 : m.captured(3).toLongLong();
        }
        read.newestFileFirst = m.captured(4) == QLatin1String("1");
        // Without this guard, a server before major version 14 answers with error 207, as
        // systemHealthRead shows.
        read.timestampByVersion = body.contains(QLatin1String("case when @major >= 14 then N'convert(nvarchar(33), timestamp_utc, 126)'"));
        return read;
    }

    // The read of the oldest open transaction: the filters and the version guard vary.
    static const QRegularExpression oldest(
        QStringLiteral(R"(^declare @version .*\ndeclare @q nvarchar\(max\) = N'select top \(1\) st\.session_id, s\.login_time, s\.login_name, .* as database_name, a\.transaction_begin_time, .* as age_ms from sys\.dm_tran_active_transactions a join sys\.dm_tran_session_transactions st on st\.transaction_id = a\.transaction_id join sys\.dm_exec_sessions s on s\.session_id = st\.session_id where (.*) order by a\.transaction_begin_time, st\.session_id';\nexec sp_executesql @q;$)"),
        QRegularExpression::DotMatchesEverythingOption);
    m = oldest.match(body);
    if (m.hasMatch()) {
        read.kind = ToolRead::OldestTransaction;
        read.datediffBigByVersion = body.contains(QLatin1String("case when @cloud = 1 or @major >= 13 then N'datediff_big("));
        // The captured where clause sets userSessionsOnly from the user-process filter.
        // openUserTransactionsOnly needs both the open-count filter and the user-transaction
        // filter.
        read.userSessionsOnly = m.captured(1).contains(QLatin1String("s.is_user_process = 1"));
        read.openUserTransactionsOnly = m.captured(1).contains(QLatin1String("s.open_transaction_count > 0"))
                                        && m.captured(1).contains(QLatin1String("st.is_user_transaction = 1"));
        return read;
    }

    static const QRegularExpression plans(
        QStringLiteral(R"(^declare @version .*\ndeclare @s int = (\d+);\n.*sys\.dm_exec_query_statistics_xml\(@s\).*select source, statement_start, .* from @plans;$)"),
        QRegularExpression::DotMatchesEverythingOption);
    m = plans.match(body);
    if (m.hasMatch()) {
        read.kind = ToolRead::Plans;
        // @s is the session whose plans are read.
        read.spid = m.captured(1).toLongLong();
        // liveByBuild marks the build guard; sizeCapped marks the plan size limit of 33554432
        // bytes (32 MiB).
        read.liveByBuild = body.contains(QLatin1String("(@major = 15 and @build >= 4153) or (@major = 14 and @build >= 3391)"));
        read.sizeCapped = body.contains(QLatin1String("case when datalength(query_plan) <= 33554432 then query_plan end"));
        return read;
    }

    static const QRegularExpression versions(
        QStringLiteral(R"(^declare @version .*\ndeclare @q nvarchar\(max\) = N'select N''T'' as row_kind, t\.session_id, s\.login_time, max\(t\.elapsed_time_seconds\) as elapsed_seconds, cast\(null as bigint\) as reserved_kb from sys\.dm_tran_active_snapshot_database_transactions t .*union all select N''S'', null, null, null, .*;\nexec sp_executesql @q;$)"),
        QRegularExpression::DotMatchesEverythingOption);
    m = versions.match(body);
    if (m.hasMatch()) {
        read.kind = ToolRead::VersionStore;
        read.spaceByVersion = body.contains(QLatin1String(
            "case when @cloud = 1 or @major > 13 or (@major = 13 and @build >= 5026) then N'(select sum(reserved_space_kb) from sys.dm_tran_version_store_space_usage)'"));
        return read;
    }

    static const QRegularExpression escalation(
        QStringLiteral(R"(^declare @e table \(database_id int, object_id int, attempts bigint, promotions bigint, lock_escalation nvarchar\(60\), error_number int, error_message nvarchar\(2048\)\);\n.*\nselect database_id, object_id, attempts, promotions, lock_escalation, error_number, error_message from @e;$)"),
        QRegularExpression::DotMatchesEverythingOption);
    m = escalation.match(body);
    if (m.hasMatch()) {
        read.kind = ToolRead::Escalation;
        static const QRegularExpression stats(
            QStringLiteral(R"(from sys\.dm_db_index_operational_stats\((\d+), (\d+), null, null\))"));
        // Each dm_db_index_operational_stats call in the body adds its database and object id, in
        // the order written; repeats are kept.
        for (auto it = stats.globalMatch(body); it.hasNext();) {
            const QRegularExpressionMatch o = it.next();
            read.objects.push_back({o.captured(1).toInt(), o.captured(2).toLongLong()});
        }
        return read;
    }

    static const QRegularExpression redo(
        QStringLiteral(R"(^select database_id, redo_queue_size as redo_queue_kb, datediff\(second, last_redone_time, last_hardened_time\) as lag_seconds from sys\.dm_hadr_database_replica_states where is_local = 1 and database_id in \(([\d, ]+|null)\);$)"));
    m = redo.match(body);
    if (m.hasMatch()) {
        read.kind = ToolRead::RedoLag;
        // A null list gives an empty databaseIdsAsked.
        read.databaseIdsAsked = numbers(m.captured(1));
        return read;
    }

    static const QRegularExpression locks(
        QStringLiteral(R"(^select top \((\d+)\) resource_database_id, resource_type, resource_associated_entity_id, request_mode, request_status from sys\.dm_tran_locks where request_session_id = (-?\d+);$)"));
    m = locks.match(body);
    if (m.hasMatch()) {
        read.kind = ToolRead::Locks;
        read.top = m.captured(1).toInt();
        read.spid = m.captured(2).toLongLong();
        return read;
    }
    // No known shape matched.
    return std::nullopt;
}

} // namespace standin
