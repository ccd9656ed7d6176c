/*
 * Answers the monitoring tool's system_health read batch with TDS result sets built from the
 * scenario's SystemHealth. systemHealthRead picks a source letter from the edition, the permission
 * flag, the target and the server's major version, following the branch the batch would take on a
 * real server. For the file source it calls systemHealthFileRows, which resumes after the batch's
 * cursor and may read a second time from the oldest file. Every reply that gets that far ends with
 * one status row giving the source, the restart flag, the path, any error and the server's UTC
 * clock.
 */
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
    // Everything after the first dot is the fraction; with no dot the fraction is empty and the
    // whole text is kept as the seconds part.
    const int dot = t.indexOf(QLatin1Char('.'));
    QString fraction = dot < 0 ? QString() : t.mid(dot + 1);
    if (dot >= 0)
        t.truncate(dot);
    // leftJustified pads with zeros to seven digits and, with truncate set, cuts longer fractions:
    // "08:01:02.345Z" gives "08:01:02.3450000", and no fraction gives ".0000000".
    return t + QLatin1Char('.') + fraction.leftJustified(7, QLatin1Char('0'), true);
}

// Only two kinds of event become rows: every deadlock report, and wait_info events whose data
// holds a <text> element starting LCK_M_.
bool wanted(const XeEvent &e)
{
    return e.name == QLatin1String("xml_deadlock_report")
           || (e.name == QLatin1String("wait_info") && e.data.contains(QLatin1String("<text>LCK_M_")));
}

} // namespace

// Writes one result set of the events after the batch's cursor, and a second one from the oldest
// file when the first is empty and the cursor was not in the current file; only then is restarted
// set. Returns false when flushSome fails, leaving the reply partly written.
bool Connection::systemHealthFileRows(TokenWriter &w, const ToolRead &read, const QString &current, bool newestOnly,
                                      bool *restarted)
{
    const Scenario &scenario = m_catalogue.scenario();
    const SystemHealth &health = scenario.systemHealth;
    const int major = scenario.server.majorVersion;
    const uint8_t *collation = m_catalogue.collation().bytes;
    const std::vector<SystemHealth::Position> all = health.events();
    // initial_offset skips the whole buffer at that offset. A file that has rolled away,
    // or an offset that is no buffer's, brings no row here (the function's page promises
    // no error); the batch then reads again from the oldest file.
    std::size_t start = 0;
    // With no cursor every event is read from the first one; with a cursor nothing is read until
    // its buffer is found.
    bool found = read.fromFile.isEmpty();
    // The events of one buffer are adjacent, so start ends one past that buffer's last event and
    // the scan stops at the first event after it. Example: a matching buffer holding events 5 to 7
    // of all gives start 8.
    for (std::size_t i = 0; i < all.size() && !read.fromFile.isEmpty(); ++i) {
        if (health.fullName(*all[i].file) == read.fromFile && all[i].buffer->offset == read.fromOffset) {
            found = true;
            start = i + 1;
        } else if (found) {
            break;
        }
    }
    // With newestOnly, start moves to the first event of the last file, because the path then
    // names that file alone.
    if (newestOnly)
        while (start < all.size() && all[start].file != &health.files.back())
            ++start;
    const std::vector<Column> columns = {
        {QStringLiteral("object_name"), Column::NVarChar, 256},
        {QStringLiteral("file_name"), Column::NVarChar, 260},
        {QStringLiteral("file_offset"), Column::BigInt, 0},
        {QStringLiteral("timestamp_utc"), Column::NVarChar, 33},
        {QStringLiteral("event_data"), Column::NVarCharMax, 0},
        {QStringLiteral("at_offset"), Column::BigInt, 0},
    };
    for (int pass = 0; pass < 2; ++pass) {
        writeColumnMetadata(w, columns, collation);
        uint64_t count = 0;
        // A cursor that was not found starts at all.size(), so this pass writes no row and falls
        // through to the restart check.
        for (std::size_t i = found ? start : all.size(); i < all.size(); ++i) {
            const SystemHealth::Position &p = all[i];
            const bool keep = wanted(*p.event);
            // An unwanted event is still written when it is the very last one, with null
            // event_data, so a pass that starts before the end reports the newest buffer's file
            // and offset.
            if (!keep && i + 1 != all.size())
                continue;
            const QString file = health.fullName(*p.file);
            const QString timestamp = timestampText(p.event->timestamp);
            w.row();
            writeNVarCharValue(w, &p.event->name, 256);
            writeNVarCharValue(w, &file, 260);
            writeIntValue(w, 8, p.buffer->offset);
            // timestamp_utc is null before major version 14.
            writeNVarCharValue(w, major >= 14 ? &timestamp : nullptr, 33);
            writeNVarCharMaxValue(w, keep ? &p.event->data : nullptr);
            // at_offset is the number of events in the row's buffer, not the event's place within
            // it.
            writeIntValue(w, 8, qint64(p.buffer->events.size()));
            ++count;
            if (!flushSome(w))
                return false;
        }
        w.done(TokenDone, DoneCount | DoneMore, CommandSelect, count);
        // There is no second pass when rows came, when there was no cursor, or when the found
        // cursor lies in the current file. Otherwise the loop reads once more from index 0 under
        // fresh column metadata, so the client sees two result sets.
        if (count > 0 || read.fromFile.isEmpty() || (found && read.fromFile == current))
            break;
        *restarted = true;
        found = true;
        start = 0;
    }
    return true;
}

// Builds the whole reply in one TokenWriter: the event rows or the ring buffer XML when they
// apply, then the status row, then finish.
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
    // Order matters: Azure SQL Database (edition 5) is answered "A", with no data, before the
    // permission check, and the permission error comes before the target and version checks.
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
    } else if (major < 14 && !read.timestampByVersion) {
        source = QStringLiteral("E");
        error = 207;
        message = QStringLiteral("Invalid column name 'timestamp_utc'.");
    } else {
        // As the batch does: the file being written, named by the target (or not at all),
        // gives the folder or the container; without a cursor it may be read alone.
        const QString current = health.fileNameShown && !health.files.empty() ? health.fullName(health.files.back())
                                                                              : QString();
        source = QStringLiteral("F");
        // An https current file means blob storage, and the path is the container plus the session
        // name. A managed instance without such a file falls back to the ring buffer with no
        // error. Otherwise the pattern is the folder plus system_health*.xel, or the bare pattern
        // when current is empty.
        if (current.startsWith(QLatin1String("https://")))
            path = health.container + QStringLiteral("system_health");
        else if (health.engineEdition == 8)
            source = QStringLiteral("R");
        else
            path = (current.isEmpty() ? QString() : health.folder) + QStringLiteral("system_health*.xel");
        // newestOnly needs no cursor, the batch's @newest bit and a known current file; the path
        // then narrows to that one file.
        const bool newestOnly = read.fromFile.isEmpty() && read.newestFileFirst && !current.isEmpty();
        if (source == QLatin1String("F") && newestOnly)
            path = current;
        // Blob storage with a path that is not a URL reproduces Msg 40538 and the batch's catch:
        // the ring buffer answers, and the error stays in the status row.
        if (source == QLatin1String("F") && health.eventFilesInBlobStorage && !path->startsWith(QLatin1String("https://"))) {
            source = QStringLiteral("R");
            error = 40538;
            message = QStringLiteral("A valid URL beginning with 'https://' is required as value for any filepath specified.");
        }
        // A failed flush ends the reply here, without a status row.
        if (source == QLatin1String("F") && !systemHealthFileRows(w, read, current, newestOnly, &restarted))
            return;
    }
    // The ring buffer answer is a single row holding the XML of the same events.
    if (source == QLatin1String("R")) {
        writeColumnMetadata(w, {{QStringLiteral("ring_buffer"), Column::NVarCharMax, 0}}, collation);
        const QString xml = health.ringBufferXml();
        w.row();
        writeNVarCharMaxValue(w, &xml);
        w.done(TokenDone, DoneCount | DoneMore, CommandSelect, 1);
    }
    const std::vector<Column> status = {
        {QStringLiteral("source"), Column::NChar, 1},
        {QStringLiteral("restarted"), Column::Bit, 0},
        {QStringLiteral("major_version"), Column::Int, 0},
        {QStringLiteral("engine_edition"), Column::Int, 0},
        {QStringLiteral("path"), Column::NVarChar, 260},
        {QStringLiteral("error_number"), Column::Int, 0},
        {QStringLiteral("error_message"), Column::NVarChar, 2048},
        {QStringLiteral("server_utc"), Column::NVarChar, 33},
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
    // server_utc is the real UTC time shifted by clockOffsetSeconds, in the same seven-digit form
    // as the event timestamps.
    const QString serverUtc = timestampText(QDateTime::currentDateTimeUtc()
                                                .addSecs(health.clockOffsetSeconds)
                                                .toString(Qt::ISODateWithMs));
    writeNVarCharValue(w, &serverUtc, 33);
    // The final DONE omits DoneMore, which ends the batch's reply.
    w.done(TokenDone, DoneCount, CommandSelect, 1);
    finish(w);
}

} // namespace standin
