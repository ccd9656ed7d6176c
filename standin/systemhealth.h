#pragma once

#include <QJsonObject>
#include <QString>

#include <vector>

namespace standin {

// The server's built-in system_health event session ("system_health" of a scenario):
// which target it writes, and the events of its files. Each file holds buffers, each
// written whole at one offset, each holding one or more events.
struct XeEvent
{
    QString name;
    QString timestamp; // UTC, "2026-12-13T08:01:02.345Z"
    QString data;      // the whole <event> element, as event_data shows it
};

struct XeBuffer
{
    qint64 offset = 0;
    std::vector<XeEvent> events;
};

struct XeFile
{
    QString name; // without the folder
    std::vector<XeBuffer> buffers;
};

struct SystemHealth
{
    enum Target { EventFile, RingBuffer, NotRunning };
    Target target = EventFile;
    // Whether the target's data names the file (EventFileTarget/File/@name).
    bool fileNameShown = true;
    // 3 an instance (Enterprise), 5 Azure SQL Database, 8 a managed instance.
    int engineEdition = 3;
    // The files are blobs of Azure Storage (a managed instance's): the target names each by
    // its https:// URL, and sys.fn_xe_file_target_read_file refuses any other path with
    // Msg 40538.
    bool eventFilesInBlobStorage = false;
    // Seconds the server's clock is ahead of the real one (behind when negative).
    qint64 clockOffsetSeconds = 0;
    QString folder = QStringLiteral("C:\\Program Files\\Microsoft SQL Server\\MSSQL16.MSSQLSERVER\\MSSQL\\Log\\");
    QString container = QStringLiteral("https://morvanestandin.blob.core.windows.net/xel/");
    std::vector<XeFile> files;
    // Every event of every file in order, with the file and offset each comes from.
    struct Position
    {
        const XeFile *file;
        const XeBuffer *buffer;
        const XeEvent *event;
    };
    [[nodiscard]] std::vector<Position> events() const;
    // The ring buffer target's XML over the same events.
    [[nodiscard]] QString ringBufferXml() const;
    // A file's full name as the target and the read function give it: its folder's path,
    // or its blob's URL.
    [[nodiscard]] QString fullName(const XeFile &file) const
    {
        return (eventFilesInBlobStorage ? container : folder) + file.name;
    }
};

// Reads "system_health" (see standin(1)); deadlock reports name a file of
// scenarios/deadlocks ("deadlock") or give their XML ("deadlock_xml"). Throws
// scenariokeys::ScenarioError.
void readSystemHealth(const QJsonObject &o, const QString &path, SystemHealth *out);

// The XML an event of the given kind has in the event file.
[[nodiscard]] QString deadlockEventXml(const QString &timestamp, const QString &deadlock);
[[nodiscard]] QString waitInfoEventXml(const QString &timestamp, const QString &waitType, qint64 durationMs,
                                       int sessionId, const QString &sqlText);

} // namespace standin
