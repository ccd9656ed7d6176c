/*
 * Reads the deadlocks of an Azure SQL Database through the connection's session, and the database
 * name decides how. In master it runs a telemetry batch and picks deadlock rows out of each result
 * set by column name. Elsewhere it runs a ring-buffer batch, splits the buffer into events and
 * keeps the deadlock ones. Each kept event gets a UTC time and an identity from eventIdentity, and
 * every failure ends up as reason text.
 */
#include "azuredeadlockread.h"

#include "azuredeadlocksql.h"
#include "connection.h"
#include "dbsession.h"
#include "deadlock.h"

#include <QTimeZone>

namespace {

// Returns -1 when the column is absent, and cell() turns that into a null QVariant.
int column(const RowData &r, const char *name)
{
    for (int i = 0; i < r.fields.size(); ++i)
        if (r.fields[i].name == QLatin1String(name))
            return i;
    return -1;
}

// Cells are stored row by row. With 3 fields, row 2 column 1 sits at index 2*3+1 = 7.
QVariant cell(const RowData &r, int row, int col)
{
    return col < 0 ? QVariant() : r.cells[row * r.fields.size() + col];
}

// <event name="…" timestamp="2026-12-13T08:01:02.345Z">
QDateTime eventTime(const QString &data, const QVariant &column)
{
    // The column's value wins. Otherwise the timestamp attribute is taken from the XML, but only
    // when it starts within the first 512 characters.
    QString text = column.toString();
    if (text.isEmpty()) {
        const int at = data.indexOf(QLatin1String("timestamp=\""));
        // 11 is the length of timestamp=" so the search for the closing quote begins after the
        // value starts.
        const int end = at < 0 ? -1 : data.indexOf(QLatin1Char('"'), at + 11);
        if (end > 0 && at < 512)
            text = data.mid(at + 11, end - at - 11);
    }
    QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
    // Text without a zone parses as local time, and it is taken as UTC instead.
    if (t.isValid() && t.timeSpec() == Qt::LocalTime)
        t.setTimeZone(QTimeZone::utc());
    return t.isValid() ? t.toUTC() : QDateTime();
}

ServerEvent deadlockEvent(const QString &data, const QVariant &time)
{
    ServerEvent e;
    e.kind = ServerEvent::Deadlock;
    e.data = data;
    e.time = eventTime(data, time);
    // The identity comes from the time and the XML, so the same event read twice gets the same
    // identity.
    e.identity = eventIdentity(e.time, data);
    return e;
}

bool isDeadlockEvent(const QString &name)
{
    // Accepts both the name that the SQL module uses and xml_deadlock_report.
    return name == Sql::AzureDeadlocks::deadlockEvent() || name == QLatin1String("xml_deadlock_report");
}

} // namespace

QString deadlockSessionCommand(const QString &address)
{
    return QStringLiteral("morvane --deadlock-session %1 --yes").arg(address);
}

EventRead readAzureDeadlocks(Connection &cn, const QString &address)
{
    EventRead read;
    DbSession *session = cn.session();
    if (!session) {
        read.reason = QStringLiteral("未连接");
        return read;
    }
    QVector<RowData> results;
    // The database name is compared case-insensitively, so MASTER takes this branch too.
    if (cn.database().compare(QLatin1String("master"), Qt::CaseInsensitive) == 0) {
        if (const Outcome error = session->runAll(Sql::AzureDeadlocks::telemetryBatch(), &results)) {
            read.reason = QStringLiteral("读取 Azure 记录的死锁（master 中的 sys.fn_xe_telemetry_blob_target_read_file）"
                                         "失败：%1").arg(errorText(*error));
            return read;
        }
        // The source is set only once the batch has succeeded.
        read.source = EventRead::AzureTelemetry;
        for (const RowData &r : std::as_const(results)) {
            // Sets without object_name or event_data are skipped. A missing timestamp_utc column
            // leaves the time to the XML.
            const int name = column(r, "object_name"), data = column(r, "event_data"), time = column(r, "timestamp_utc");
            if (name < 0 || data < 0)
                continue;
            for (int row = 0; row < r.rowCount; ++row)
                if (isDeadlockEvent(cell(r, row, name).toString()) && !cell(r, row, data).isNull())
                    read.events << deadlockEvent(cell(r, row, data).toString(), cell(r, row, time));
        }
        return read;
    }
    // A user database: Azure's own record is readable only from master.
    const QString elsewhere =
        QStringLiteral("Azure SQL Database 只在 master 中（sys.fn_xe_telemetry_blob_target_read_file）提供死锁记录，"
                       "在其他数据库里读不到：用 主机/master 读取，或在这个数据库建一个只记死锁的事件会话（"
                       "%1 先打印 T-SQL，加 --yes 才执行）。")
            .arg(deadlockSessionCommand(address));
    // A failure here keeps the explanation about master in front of the error text.
    if (const Outcome error = session->runAll(Sql::AzureDeadlocks::ringBufferBatch(), &results)) {
        read.reason = elsewhere + QStringLiteral("读取本工具的事件会话失败：%1").arg(errorText(*error));
        return read;
    }
    // found becomes true for any result set with a ring_buffer column and at least one row. Only
    // row 0 of such a set is read.
    bool found = false;
    for (const RowData &r : std::as_const(results)) {
        const int c = column(r, "ring_buffer");
        if (c < 0 || r.rowCount == 0)
            continue;
        found = true;
        QString why;
        const bool ok = forEachRingBufferEvent(
            cell(r, 0, c).toString(),
            [&](const QString &name, const QString &event) {
                if (isDeadlockEvent(name))
                    read.events << deadlockEvent(event, QVariant());
            },
            &why);
        // Events collected before a parse failure stay in the result, the source is still set, and
        // a later set's failure replaces this reason.
        if (!ok)
            read.reason = why;
    }
    // Without the session's buffer the source stays at its default and the reason explains where
    // deadlocks can be read instead.
    if (!found) {
        read.reason = elsewhere;
        return read;
    }
    read.source = EventRead::AzureDatabaseSession;
    return read;
}
