#include "connection.h"

#include "columns.h"

namespace standin {

namespace {

// convert(nvarchar(33), timestamp_utc, 126) of an event's UTC timestamp: seven digits of
// fraction, no zone.
QString timestampText(const QString &timestamp)
{
    QString t = timestamp;
    if (t.endsWith(QLatin1Char('Z')))
        t.chop(1);
    const int dot = t.indexOf(QLatin1Char('.'));
    QString fraction = dot < 0 ? QString() : t.mid(dot + 1);
    if (dot >= 0)
        t.truncate(dot);
    return t + QLatin1Char('.') + fraction.leftJustified(7, QLatin1Char('0'), true);
}

bool wanted(const XeEvent &e)
{
    return e.name == QLatin1String("xml_deadlock_report")
           || (e.name == QLatin1String("wait_info") && e.data.contains(QLatin1String("<text>LCK_M_")));
}

} // namespace

void Connection::systemHealthRead(const ToolRead &read)
{
    const Scenario &scenario = m_catalogue.scenario();
    const SystemHealth &health = scenario.systemHealth;
    const int major = scenario.server.majorVersion;
    const uint8_t *collation = m_catalogue.collation().bytes;
    TokenWriter w;
    QString source = QStringLiteral("N");
    bool restarted = false;
    std::optional<QString> path;
    std::optional<int64_t> error;
    std::optional<QString> message;
    if (health.engineEdition == 5) {
        source = QStringLiteral("A");
    } else if (!m_viewServerState) {
        // The session views need VIEW SERVER STATE (from 2022 VIEW SERVER PERFORMANCE STATE).
        source = QStringLiteral("E");
        error = 300;
        message = QStringLiteral("%1 permission was denied on object 'server', database 'master'.")
                      .arg(major >= 16 ? QStringLiteral("VIEW SERVER PERFORMANCE STATE")
                                       : QStringLiteral("VIEW SERVER STATE"));
    } else if (health.target == SystemHealth::NotRunning) {
        source = QStringLiteral("N");
    } else if (health.target == SystemHealth::RingBuffer || major < 11) {
        source = QStringLiteral("R");
        writeColumnMetadata(w, {{QStringLiteral("ring_buffer"), Column::NVarCharMax, 0}}, collation);
        const QString xml = health.ringBufferXml();
        w.row();
        writeNVarCharMaxValue(w, &xml);
        w.done(TokenDone, DoneCount | DoneMore, CommandSelect, 1);
    } else if (major < 14 && !read.timestampByVersion) {
        source = QStringLiteral("E");
        error = 207;
        message = QStringLiteral("Invalid column name 'timestamp_utc'.");
    } else {
        source = QStringLiteral("F");
        path = (health.fileNameShown && health.engineEdition != 8 ? health.folder : QString())
               + QStringLiteral("system_health*.xel");
        const std::vector<SystemHealth::Position> all = health.events();
        // initial_offset skips the whole buffer at that offset; a file that has rolled
        // away, or an offset that is no buffer's, fails, and the batch reads from the start.
        std::size_t start = 0;
        if (!read.fromFile.isEmpty()) {
            bool found = false;
            for (std::size_t i = 0; i < all.size(); ++i) {
                if (health.folder + all[i].file->name == read.fromFile && all[i].buffer->offset == read.fromOffset) {
                    found = true;
                    start = i + 1;
                } else if (found) {
                    break;
                }
            }
            restarted = !found;
        }
        const std::vector<Column> columns = {
            {QStringLiteral("object_name"), Column::NVarChar, 256},
            {QStringLiteral("file_name"), Column::NVarChar, 260},
            {QStringLiteral("file_offset"), Column::BigInt, 0},
            {QStringLiteral("timestamp_utc"), Column::NVarChar, 33},
            {QStringLiteral("event_data"), Column::NVarCharMax, 0},
            {QStringLiteral("at_offset"), Column::BigInt, 0},
        };
        writeColumnMetadata(w, columns, collation);
        uint64_t count = 0;
        for (std::size_t i = start; i < all.size(); ++i) {
            const SystemHealth::Position &p = all[i];
            const bool keep = wanted(*p.event);
            if (!keep && i + 1 != all.size())
                continue;
            const QString file = health.folder + p.file->name;
            const QString timestamp = timestampText(p.event->timestamp);
            w.row();
            writeNVarCharValue(w, &p.event->name, 256);
            writeNVarCharValue(w, &file, 260);
            writeIntValue(w, 8, p.buffer->offset);
            writeNVarCharValue(w, major >= 14 ? &timestamp : nullptr, 33);
            writeNVarCharMaxValue(w, keep ? &p.event->data : nullptr);
            writeIntValue(w, 8, qint64(p.buffer->events.size()));
            ++count;
            if (!flushSome(w))
                return;
        }
        w.done(TokenDone, DoneCount | DoneMore, CommandSelect, count);
    }
    const std::vector<Column> status = {
        {QStringLiteral("source"), Column::NChar, 1},
        {QStringLiteral("restarted"), Column::Bit, 0},
        {QStringLiteral("major_version"), Column::Int, 0},
        {QStringLiteral("engine_edition"), Column::Int, 0},
        {QStringLiteral("path"), Column::NVarChar, 260},
        {QStringLiteral("error_number"), Column::Int, 0},
        {QStringLiteral("error_message"), Column::NVarChar, 2048},
    };
    writeColumnMetadata(w, status, collation);
    w.row();
    writeNCharValue(w, &source, 1);
    writeIntValue(w, 1, restarted ? 1 : 0);
    writeIntValue(w, 4, major);
    writeIntValue(w, 4, health.engineEdition);
    writeNVarCharValue(w, path ? &*path : nullptr, 260);
    writeIntValue(w, 4, error);
    writeNVarCharValue(w, message ? &*message : nullptr, 2048);
    w.done(TokenDone, DoneCount, CommandSelect, 1);
    finish(w);
}

} // namespace standin
