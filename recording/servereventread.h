#pragma once

#include "historystore.h"

#include <QMetaType>
#include <QStringList>
#include <QVector>

#include <optional>

class Connection;
struct EventRead;

// What one read of a server's system_health session brought: its deadlocks and long
// lock waits ready to keep, the statements of each deadlock's processes (for alerts),
// and where the read stopped.
struct ServerEventRead
{
    QString server;
    QVector<StoredServerEvent> events;
    QVector<QStringList> statements; // per event: a deadlock's statements, in process order
    std::optional<StoredEventCursor> cursor; // none when the read failed
    QDateTime serverTime;                    // the server's clock when it answered, if known
    int refused = 0;                         // events kept as unreadable (see collectServerEvents)
    QString reason;                          // what could not be read, for the user
};
Q_DECLARE_METATYPE(ServerEventRead)

// Turns what a read brought into events ready to keep, letting each event's text go once
// it is parsed; an event the parser refuses is kept all the same, its signature "refused",
// its reason as its objects and the start of its text as its XML, so that the cursor
// moves past it and it is counted; the deadlocks' objects the XML leaves unnamed are named on
// `namesConnection` when one is given.
[[nodiscard]] ServerEventRead collectServerEvents(const QString &server, EventRead &read, Connection *namesConnection);
