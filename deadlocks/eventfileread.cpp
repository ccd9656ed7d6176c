/*
 * Reads deadlock and lock-wait events from the server's system_health session through one batch
 * built by Sql::EventFile::readBatch. The read starts from a cursor holding a file, an offset and
 * a count of events already taken. The batch's one-row status result set, found by its "source"
 * column, picks the path: a refusal with a reason, a ring-buffer read, or an event-file read whose
 * rows move the cursor forward. Each event becomes a ServerEvent with a UTC time and an identity
 * built from that time and a hash of its text, so the same event read twice gets the same
 * identity.
 */
#include "eventfileread.h"

#include "connection.h"
#include "dbsession.h"
#include "deadlock.h"
#include "eventfilesql.h"

#include <QCryptographicHash>
#include <QTimeZone>

namespace {

int column(const RowData &r, const char *name)
{
    // Finds a column by its field name; returns -1 when the result set has no such column.
    for (int i = 0; i < r.fields.size(); ++i)
        if (r.fields[i].name == QLatin1String(name))
            return i;
    return -1;
}

const QVariant &cell(const RowData &r, int row, int col)
{
    static const QVariant none;
    // A missing column (-1) yields one shared null QVariant, so callers read 0 or empty text
    // instead of indexing out of range. Cells are stored row by row: row 2, column 3 of a 5-column
    // set is cells[13].
    return col < 0 ? none : r.cells[row * r.fields.size() + col];
}

QDateTime attributeTime(const QString &data)
{
    // <event name="…" package="…" timestamp="2026-12-13T08:01:02.345Z">
    const int at = data.indexOf(QLatin1String("timestamp=\""));
    // 11 is the length of timestamp=" so the search for the closing quote starts right after the
    // opening one.
    const int end = at < 0 ? -1 : data.indexOf(QLatin1Char('"'), at + 11);
    // A match that starts after character 512 is ignored, so a timestamp=" inside the event's body
    // is not taken for the start tag's attribute.
    if (end < 0 || at > 512)
        return QDateTime();
    // Parsed as ISO with milliseconds and converted to UTC; text that does not parse gives an
    // invalid time.
    QDateTime t = QDateTime::fromString(data.mid(at + 11, end - at - 11), Qt::ISODateWithMs);
    return t.isValid() ? t.toUTC() : QDateTime();
}

QDateTime columnTime(const QVariant &v)
{
    if (v.isNull())
        return QDateTime();
    // The column's text is stamped as UTC rather than converted, so its clock digits stay exactly
    // as given.
    QDateTime t = QDateTime::fromString(v.toString(), Qt::ISODateWithMs);
    if (t.isValid())
        t.setTimeZone(QTimeZone::utc());
    return t;
}

ServerEvent makeEvent(const QString &name, const QString &data, const QDateTime &columnTimeUtc)
{
    ServerEvent e;
    // Only the deadlock event's name maps to Deadlock; every other name becomes LockWait.
    e.kind = name == Sql::EventFile::deadlockEvent() ? ServerEvent::Deadlock : ServerEvent::LockWait;
    e.data = data;
    // The column's time is used when valid. The ring-buffer path passes an invalid time, so there
    // the timestamp attribute is read instead.
    e.time = columnTimeUtc.isValid() ? columnTimeUtc : attributeTime(data);
    e.identity = eventIdentity(e.time, data);
    return e;
}

} // namespace

QString eventIdentity(const QDateTime &time, const QString &data)
{
    // The identity is the UTC time, a slash, then the first 20 hex digits of the SHA-1 of the
    // UTF-8 text, so the same time with different text gives different identities.
    return time.toUTC().toString(Qt::ISODateWithMs) + QLatin1Char('/')
           + QString::fromLatin1(QCryptographicHash::hash(data.toUtf8(), QCryptographicHash::Sha1).toHex().left(20));
}

EventRead readServerEvents(Connection &connection, const EventCursor &from, FirstRead first)
{
    EventRead read;
    read.cursor = from;
    DbSession *session = connection.session();
    if (!session) {
        read.reason = QStringLiteral("未连接");
        return read;
    }
    QVector<RowData> results;
    // A null cursor means starting afresh, with an empty file and offset -1.
    const Sql::EventFile::From start{from.isNull() ? QString() : from.file, from.isNull() ? -1 : from.offset,
                                     first == FirstRead::NewestFile};
    if (const Outcome error = session->runAll(Sql::EventFile::readBatch(start), &results)) {
        read.reason = QStringLiteral("读取 system_health 失败：%1").arg(errorText(*error));
        return read;
    }
    const RowData *status = nullptr;
    // When several one-row result sets have a "source" column, the last one is used as the status.
    for (const RowData &r : std::as_const(results))
        if (column(r, "source") >= 0 && r.rowCount == 1)
            status = &r;
    if (!status) {
        read.reason = QStringLiteral("system_health 的读取没有返回状态");
        return read;
    }
    const QString source = cell(*status, 0, column(*status, "source")).toString().trimmed();
    read.restarted = cell(*status, 0, column(*status, "restarted")).toLongLong() != 0;
    read.majorVersion = int(cell(*status, 0, column(*status, "major_version")).toLongLong());
    read.engineEdition = int(cell(*status, 0, column(*status, "engine_edition")).toLongLong());
    read.path = cell(*status, 0, column(*status, "path")).toString();
    read.serverTime = columnTime(cell(*status, 0, column(*status, "server_utc")));
    // Sources "A", "N" and "E" return a reason with no events, "R" reads the ring buffer, and any
    // other source is read as event files.
    if (source == QLatin1String("A")) {
        read.source = EventRead::AzureSqlDatabase;
        read.reason = QStringLiteral("Azure SQL 数据库没有 system_health 会话，无法读取死锁");
        return read;
    }
    if (source == QLatin1String("N")) {
        read.source = EventRead::NotRunning;
        read.reason = QStringLiteral("system_health 会话未运行");
        return read;
    }
    if (source == QLatin1String("E")) {
        read.source = EventRead::Failed;
        const qint64 number = cell(*status, 0, column(*status, "error_number")).toLongLong();
        const QString text = cell(*status, 0, column(*status, "error_message")).toString();
        // These three error numbers get the message about the permission needed; any other error
        // shows its text and number.
        read.reason = number == 300 || number == 297 || number == 229
                          ? QStringLiteral("无权读取 system_health（需要 VIEW SERVER STATE，SQL Server 2022 起为 VIEW SERVER "
                                           "PERFORMANCE STATE）：%1").arg(text)
                          : QStringLiteral("读取 system_health 失败：%1（%2）").arg(text).arg(number);
        return read;
    }
    if (source == QLatin1String("R")) {
        read.source = EventRead::RingBuffer;
        const qint64 refused = cell(*status, 0, column(*status, "error_number")).toLongLong();
        // The reason is set even when events are read, to say the read is partial. Error 40538 and
        // engine edition 8 each get their own wording.
        read.reason = refused == 40538
                          ? QStringLiteral("服务器拒绝了事件文件的路径（%1，40538），只读了环形缓冲区（最多几 MB，可能缺最近的事件）")
                                .arg(cell(*status, 0, column(*status, "error_message")).toString())
                      : read.engineEdition == 8
                          ? QStringLiteral("托管实例的 system_health 没有列出 Blob 存储中的事件文件，只读了环形缓冲区（最多几 MB，可能缺最近的事件）")
                          : QStringLiteral("system_health 没有事件文件，只读了环形缓冲区（最多几 MB，可能缺最近的事件）");
        for (const RowData &r : std::as_const(results)) {
            const int c = column(r, "ring_buffer");
            if (c < 0 || r.rowCount == 0)
                continue;
            QString why;
            const bool ok = forEachRingBufferEvent(
                cell(r, 0, c).toString(),
                [&](const QString &name, const QString &event) {
                    // Keeps deadlock events, and only those wait events whose text contains an
                    // LCK_M_ wait type.
                    if (name == Sql::EventFile::deadlockEvent()
                        || (name == Sql::EventFile::waitEvent() && event.contains(QLatin1String("<text>LCK_M_"))))
                        read.events << makeEvent(name, event, QDateTime());
                },
                &why);
            // The events before a parse fault are kept, and the fault's reason is appended to the
            // partial-read reason.
            if (!ok)
                read.reason += QStringLiteral("；") + why;
        }
        return read;
    }
    read.source = EventRead::EventFile;
    for (const RowData &r : std::as_const(results)) {
        const int name = column(r, "object_name"), file = column(r, "file_name"), offset = column(r, "file_offset");
        const int time = column(r, "timestamp_utc"), data = column(r, "event_data"), atOffset = column(r, "at_offset");
        // A result set without the name, file and offset columns holds no event rows.
        if (name < 0 || file < 0 || offset < 0)
            continue;
        // Events of the buffer the cursor stands in, already taken: only where the server
        // sent that buffer again.
        int skip = read.restarted ? 0 : from.taken;
        for (int row = 0; row < r.rowCount; ++row) {
            const QString fileName = cell(r, row, file).toString();
            const qint64 at = cell(r, row, offset).toLongLong();
            // Only rows at exactly the cursor's file and offset are skipped, up to from.taken of
            // them, and none are skipped after a restart. With taken 2 and three rows at that
            // offset, the first two are dropped and the third is kept.
            if (!from.isNull() && !read.restarted && fileName == from.file && at == from.offset && skip > 0) {
                --skip;
                continue;
            }
            const QVariant &payload = cell(r, row, data);
            // A row with a null payload adds no event but still moves the cursor.
            if (!payload.isNull())
                read.events << makeEvent(cell(r, row, name).toString(), payload.toString(), columnTime(cell(r, row, time)));
            // The cursor follows the last row read. Its third field, taken from at_offset, is what
            // the next read uses as from.taken.
            read.cursor = {fileName, at, int(cell(r, row, atOffset).toLongLong())};
        }
    }
    // A restart replaces any earlier reason with the restart message.
    if (read.restarted)
        read.reason = QStringLiteral("上次读到的事件文件已滚动删除，已从最早的文件重读");
    return read;
}
