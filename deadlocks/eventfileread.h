#pragma once

#include <QDateTime>
#include <QString>
#include <QVector>

class Connection;

// Where the last read of a server's system_health event file stopped: the file and
// buffer offset of its last event, and how many events of that buffer it took.
struct EventCursor
{
    QString file;
    qint64 offset = -1;
    int taken = 0;
    [[nodiscard]] bool isNull() const { return file.isEmpty() || offset < 0; }
};

// One deadlock report or lock wait the server recorded.
struct ServerEvent
{
    enum Kind { Deadlock, LockWait };
    Kind kind = Deadlock;
    QDateTime time; // UTC
    QString data;   // the event's XML
    // The event's identity across reads: its time and a hash of its XML.
    QString identity;
};

struct EventRead
{
    // AzureTelemetry: what Azure SQL Database records, read in master; AzureDatabaseSession:
    // the ring buffer of the opt-in event session of a database (azuredeadlockread.h).
    enum Source { EventFile, RingBuffer, NotRunning, AzureSqlDatabase, Failed, AzureTelemetry, AzureDatabaseSession };
    Source source = Failed;
    QVector<ServerEvent> events;
    EventCursor cursor;   // where the next read starts
    bool restarted = false; // the cursor's file had rolled away: read again from the oldest
    QString path;         // the file pattern read
    int majorVersion = 0;
    int engineEdition = 0;
    QDateTime serverTime; // the server's clock (UTC) when it answered; invalid when unknown
    // Why nothing (or not everything) could be read, for the user: empty when all is well.
    QString reason;
};

// What a read without a cursor takes: every file the session keeps, or only the file it
// writes now (where the server names it), which bounds a recorder's first read.
enum class FirstRead { AllFiles, NewestFile };

// Reads the deadlock reports and lock waits after `from` in one guarded batch on an
// open connection. A refusal, a missing session or a broken reply is a reason in the
// result, never an error.
[[nodiscard]] EventRead readServerEvents(Connection &connection, const EventCursor &from,
                                         FirstRead first = FirstRead::AllFiles);

// The identity of an event: "<time ISO 8601 UTC>/<hash of its XML>".
[[nodiscard]] QString eventIdentity(const QDateTime &time, const QString &data);
