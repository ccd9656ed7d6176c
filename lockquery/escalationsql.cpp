/*
 * Builds the guarded batch that reads escalation per table. A table variable collects the rows,
 * and each object's reads run in a TRY...CATCH of their own. A final select returns the table
 * variable with the columns that columns() lists, and readers find their fields by those names.
 */
#include "escalationsql.h"

#include "sqltext.h"

namespace Sql::Escalation {

QString readBatch(const QVector<QPair<qint64, qint64>> &objects)
{
    // @t and @d are declared once and reused by every object's block.
    QString body = QStringLiteral(
        "declare @e table (database_id int, object_id int, attempts bigint, promotions bigint, "
        "lock_escalation nvarchar(60), error_number int, error_message nvarchar(2048));\n"
        "declare @t nvarchar(max), @d nvarchar(60);\n");
    // Only numbers reach the text. A database name is built on the server with
    // quotename(db_name(id)), and sys.tables is read through sp_executesql so that this prefix can
    // vary per object.
    for (const auto &[database, object] : objects) {
        const QString db = QString::number(database);
        const QString id = QString::number(object);
        // The same predicate picks the object's row both in the update after the lookup and in the
        // catch block.
        const QString match = QStringLiteral("database_id = %1 and object_id = %2").arg(db, id);
        // Azure SQL Database names no other database: its own tables are read unqualified.
        body += QStringLiteral(
                    "begin try insert @e (database_id, object_id, attempts, promotions) select %1, %2, "
                    "isnull(sum(index_lock_promotion_attempt_count), 0), isnull(sum(index_lock_promotion_count), 0) "
                    "from sys.dm_db_index_operational_stats(%1, %2, null, null); "
                    "set @d = null; set @t = N'select @d = lock_escalation_desc from ' + case when db_id() = %1 "
                    "then N'' else quotename(db_name(%1)) + N'.' end + N'sys.tables where object_id = %2'; "
                    "exec sp_executesql @t, N'@d nvarchar(60) output', @d output; "
                    "update @e set lock_escalation = @d where %3; end try\n"
                    "begin catch if exists (select 1 from @e where %3) update @e set error_number = error_number(), "
                    "error_message = error_message() where %3; else insert @e (database_id, object_id, error_number, "
                    "error_message) values (%1, %2, error_number(), error_message()); end catch;\n")
                    .arg(db, id, match);
    }
    // In the catch, a row already inserted before the failure takes the error, so each object
    // keeps one row; without one, a row with only ids and error is added. This select then returns
    // them all.
    body += QStringLiteral(
        "select database_id, object_id, attempts, promotions, lock_escalation, error_number, error_message from @e;");
    return Sql::guarded(body);
}

const QStringList &columns()
{
    // Order matches the final select, since readEscalations reads fields by position in this list.
    static const QStringList names = {
        QStringLiteral("database_id"),     QStringLiteral("object_id"),    QStringLiteral("attempts"),
        QStringLiteral("promotions"),      QStringLiteral("lock_escalation"), QStringLiteral("error_number"),
        QStringLiteral("error_message"),
    };
    return names;
}

} // namespace Sql::Escalation
