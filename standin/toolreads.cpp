#include "toolreads.h"

#include <QRegularExpression>

namespace standin {

namespace {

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
    static const QRegularExpression envelope(
        QStringLiteral(R"(^SET LOCK_TIMEOUT (-?\d+); SET DEADLOCK_PRIORITY LOW; SET TRANSACTION ISOLATION LEVEL READ UNCOMMITTED;\n(.*)\nSET TRANSACTION ISOLATION LEVEL READ COMMITTED; SET DEADLOCK_PRIORITY NORMAL; SET LOCK_TIMEOUT -1;$)"),
        QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch e = envelope.match(batch);
    if (!e.hasMatch())
        return std::nullopt;
    ToolRead read;
    read.lockTimeoutMs = e.captured(1).toInt();
    const QString body = e.captured(2);

    static const QRegularExpression facts(
        QStringLiteral(R"(^declare @major int = cast\(serverproperty\('ProductMajorVersion'\) as int\);\ndeclare @q nvarchar\(max\) = cast\(N'' as nvarchar\(max\)\) \+ N'select N''S'' as row_kind, .*where s\.session_id in \(([\d, ]+|null)\) union all select N''D'', .* from sys\.databases d where d\.database_id in \(([\d, ]+|null)\)';\nexec sp_executesql @q, N'@major int', @major;$)"),
        QRegularExpression::DotMatchesEverythingOption);
    QRegularExpressionMatch m = facts.match(body);
    if (m.hasMatch()) {
        read.kind = ToolRead::Facts;
        read.sessionIds = numbers(m.captured(1));
        read.databaseIds = numbers(m.captured(2));
        static const QRegularExpression texts(QStringLiteral(R"(s\.session_id in \(([\d, ]+|null)\) then )"));
        if (const QRegularExpressionMatch t = texts.match(body); t.hasMatch())
            read.textIds = numbers(t.captured(1));
        return read;
    }

    static const QRegularExpression names(
        QStringLiteral(R"(^declare @proc nvarchar\(300\) = quotename\(db_name\((\d+)\)\) \+ N'\.sys\.sp_executesql';\nexec @proc N'declare @k table .*\ninsert @k \(kind, id1, id2\) values (.*?);\n.*select k\.kind, .*';$)"),
        QRegularExpression::DotMatchesEverythingOption);
    m = names.match(body);
    if (m.hasMatch()) {
        read.kind = ToolRead::Names;
        read.databaseId = m.captured(1).toInt();
        static const QRegularExpression tuple(QStringLiteral(R"(\(N''([HOP])'', (-?\d+), (-?\d+)\))"));
        for (auto it = tuple.globalMatch(m.captured(2)); it.hasNext();) {
            const QRegularExpressionMatch t = it.next();
            read.keys.push_back({char(t.captured(1).at(0).toLatin1()), t.captured(2).toLongLong(), t.captured(3).toLongLong()});
        }
        static const QRegularExpression guarded(
            QStringLiteral(R"(begin try update @k set object_id = i\.object_id, index_id = i\.index_id from sys\.dm_db_page_info\(db_id\(\), (\d+), (\d+), ''LIMITED''\) i )"));
        for (auto it = guarded.globalMatch(body); it.hasNext();) {
            const QRegularExpressionMatch g = it.next();
            read.guardedPages.insert({g.captured(1).toLongLong(), g.captured(2).toLongLong()});
        }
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
    return std::nullopt;
}

} // namespace standin
