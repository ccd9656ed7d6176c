#include "systemhealth.h"

#include "scenariokeys.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>

namespace standin {

using namespace scenariokeys;

namespace {

QString escaped(const QString &text)
{
    return text.toHtmlEscaped();
}

// The number SQL Server gives the lock waits in its wait_types map; only the text is read.
int waitTypeKey(const QString &waitType)
{
    static const QStringList lockWaits = {"LCK_M_SCH_S", "LCK_M_SCH_M", "LCK_M_S", "LCK_M_U", "LCK_M_X",
                                          "LCK_M_IS", "LCK_M_IU", "LCK_M_IX", "LCK_M_SIU", "LCK_M_SIX", "LCK_M_UIX"};
    const int i = lockWaits.indexOf(waitType);
    return i < 0 ? 0 : i + 1;
}

// "timestamp", a UTC time, or "ago", seconds (with milliseconds) before the stand-in
// started, so that a scenario's events stay recent whatever the day.
QString eventTimestamp(const QJsonObject &o, const QString &path)
{
    static const QDateTime started = QDateTime::currentDateTimeUtc();
    QString timestamp;
    if (optional(o, path, "timestamp", &timestamp))
        return timestamp;
    const QJsonValue ago = o.value(QLatin1String("ago"));
    if (!ago.isDouble() || ago.toDouble() < 0 || ago.toDouble() > 10.0 * 365 * 86400)
        fail(keyPath(path, "ago"), QStringLiteral("expected \"timestamp\" or \"ago\", seconds before the start"));
    return started.addMSecs(-qint64(ago.toDouble() * 1000)).toString(Qt::ISODateWithMs);
}

XeEvent readEvent(const QJsonObject &o, const QString &path)
{
    checkKeys(o, path, {"name", "timestamp", "ago", "deadlock", "deadlock_xml", "wait_type", "duration", "session_id",
                        "sql_text", "bytes"});
    XeEvent e;
    required(o, path, "name", &e.name);
    e.timestamp = eventTimestamp(o, path);
    if (e.name == QLatin1String("xml_deadlock_report")) {
        QString xml;
        QString name;
        if (optional(o, path, "deadlock", &name)) {
            QFile file(QStringLiteral(":/standin/deadlocks/%1.xml").arg(name));
            if (!file.open(QIODevice::ReadOnly))
                fail(keyPath(path, "deadlock"), QStringLiteral("no deadlock named '%1'").arg(name));
            xml = QString::fromUtf8(file.readAll()).trimmed();
        } else {
            required(o, path, "deadlock_xml", &xml);
        }
        e.data = deadlockEventXml(e.timestamp, xml);
    } else if (e.name == QLatin1String("wait_info")) {
        QString waitType, sql;
        qint64 duration = 0;
        int session = 0;
        required(o, path, "wait_type", &waitType);
        required(o, path, "duration", &duration, 0, INT64_MAX);
        required(o, path, "session_id", &session, 1, 32767);
        optional(o, path, "sql_text", &sql);
        e.data = waitInfoEventXml(e.timestamp, waitType, duration, session, sql);
    } else {
        // "bytes": a payload of about that size, as the diagnostics' results have.
        int bytes = 0;
        optional(o, path, "bytes", &bytes, 0, 16 << 20);
        e.data = QStringLiteral("<event name=\"%1\" package=\"sqlserver\" timestamp=\"%2\"><data name=\"state\">"
                                "<value>1</value></data><data name=\"data\"><value>%3</value></data></event>")
                     .arg(escaped(e.name), e.timestamp, QString(bytes, QLatin1Char('x')));
    }
    return e;
}

} // namespace

QString deadlockEventXml(const QString &timestamp, const QString &deadlock)
{
    return QStringLiteral("<event name=\"xml_deadlock_report\" package=\"sqlserver\" timestamp=\"%1\">"
                          "<data name=\"xml_report\"><type name=\"xml\" package=\"package0\"></type><value>")
               .arg(timestamp)
           + deadlock + QStringLiteral("</value></data></event>");
}

QString waitInfoEventXml(const QString &timestamp, const QString &waitType, qint64 durationMs, int sessionId,
                         const QString &sqlText)
{
    return QStringLiteral("<event name=\"wait_info\" package=\"sqlos\" timestamp=\"%1\">"
                          "<data name=\"wait_type\"><type name=\"wait_types\" package=\"sqlos\"></type>"
                          "<value>%2</value><text>%3</text></data>"
                          "<data name=\"opcode\"><type name=\"event_opcode\" package=\"sqlos\"></type>"
                          "<value>1</value><text>End</text></data>"
                          "<data name=\"duration\"><type name=\"uint64\" package=\"package0\"></type>"
                          "<value>%4</value></data>"
                          "<data name=\"signal_duration\"><type name=\"uint64\" package=\"package0\"></type>"
                          "<value>0</value></data>"
                          "<data name=\"wait_resource\"><type name=\"ptr\" package=\"package0\"></type>"
                          "<value>0x000001F2A3B4C000</value></data>"
                          "<action name=\"session_id\" package=\"sqlserver\"><type name=\"uint16\" "
                          "package=\"package0\"></type><value>%5</value></action>"
                          "<action name=\"sql_text\" package=\"sqlserver\"><type name=\"unicode_string\" "
                          "package=\"package0\"></type><value>%6</value></action></event>")
        .arg(timestamp)
        .arg(waitTypeKey(waitType))
        .arg(escaped(waitType))
        .arg(durationMs)
        .arg(sessionId)
        .arg(escaped(sqlText));
}

std::vector<SystemHealth::Position> SystemHealth::events() const
{
    std::vector<Position> out;
    for (const XeFile &f : files)
        for (const XeBuffer &b : f.buffers)
            for (const XeEvent &e : b.events)
                out.push_back({&f, &b, &e});
    return out;
}

QString SystemHealth::ringBufferXml() const
{
    const std::vector<Position> all = events();
    QString xml = QStringLiteral("<RingBufferTarget truncated=\"0\" processingTime=\"0\" totalEventsProcessed=\"%1\" "
                                 "eventCount=\"%1\" droppedCount=\"0\" memoryUsed=\"0\">")
                      .arg(all.size());
    for (const Position &p : all)
        xml += p.event->data;
    return xml + QStringLiteral("</RingBufferTarget>");
}

void readSystemHealth(const QJsonObject &o, const QString &path, SystemHealth *out)
{
    checkKeys(o, path, {"target", "file_name_shown", "engine_edition", "blob_storage", "clock_offset", "folder", "files"});
    QString target = QStringLiteral("event_file");
    optional(o, path, "target", &target);
    if (target == QLatin1String("event_file"))
        out->target = SystemHealth::EventFile;
    else if (target == QLatin1String("ring_buffer"))
        out->target = SystemHealth::RingBuffer;
    else if (target == QLatin1String("none"))
        out->target = SystemHealth::NotRunning;
    else
        fail(keyPath(path, "target"), QStringLiteral("expected event_file, ring_buffer or none"));
    optional(o, path, "file_name_shown", &out->fileNameShown);
    optional(o, path, "engine_edition", &out->engineEdition, 1, 12);
    optional(o, path, "blob_storage", &out->eventFilesInBlobStorage);
    optional(o, path, "clock_offset", &out->clockOffsetSeconds, -86400 * 366, 86400 * 366);
    optional(o, path, "folder", &out->folder);
    QJsonArray files;
    optional(o, path, "files", &files);
    for (int i = 0; i < files.size(); ++i) {
        const QString filePath = keyPath(path, QStringLiteral("files[%1]").arg(i));
        const QJsonObject f = as<QJsonObject>(files.at(i), filePath);
        checkKeys(f, filePath, {"name", "buffers"});
        XeFile file;
        required(f, filePath, "name", &file.name);
        QJsonArray buffers;
        required(f, filePath, "buffers", &buffers);
        qint64 last = -1;
        for (int j = 0; j < buffers.size(); ++j) {
            const QString bufferPath = keyPath(filePath, QStringLiteral("buffers[%1]").arg(j));
            const QJsonObject b = as<QJsonObject>(buffers.at(j), bufferPath);
            checkKeys(b, bufferPath, {"offset", "events"});
            XeBuffer buffer;
            required(b, bufferPath, "offset", &buffer.offset, 0, INT64_MAX);
            if (buffer.offset <= last)
                fail(keyPath(bufferPath, "offset"), QStringLiteral("offsets must grow"));
            last = buffer.offset;
            QJsonArray events;
            required(b, bufferPath, "events", &events);
            for (int k = 0; k < events.size(); ++k) {
                const QString eventPath = keyPath(bufferPath, QStringLiteral("events[%1]").arg(k));
                buffer.events.push_back(readEvent(as<QJsonObject>(events.at(k), eventPath), eventPath));
            }
            file.buffers.push_back(std::move(buffer));
        }
        out->files.push_back(std::move(file));
    }
}

} // namespace standin
