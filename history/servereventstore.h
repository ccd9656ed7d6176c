#pragma once

#include "historysource.h"

#include <QDateTime>
#include <QString>
#include <QVector>

#include <optional>

class HistoryConnection;
class OutboxQueue;
class HistoryServers;
class QSqlQuery;

// Where a server's event file was last read up to.
struct StoredEventCursor
{
    QString file;
    qint64 offset = -1;
    int taken = 0;
};

// The servers' own records in the history file: deadlocks and long lock waits, each kept
// once by its identity, and where each server's event file was read up to.
class ServerEventStore
{
public:
    ServerEventStore(HistoryConnection &db, HistoryServers &servers, OutboxQueue &outbox)
        : m_db(db), m_servers(servers), m_outbox(outbox)
    {
    }

    // Keeps the events of `server` that are not stored yet (by identity) and, when given,
    // the cursor its read stopped at, in one transaction; `added` gets the indexes into
    // `events` of those newly kept. False with `error` when nothing could be written.
    bool add(const QString &server, const QVector<StoredServerEvent> &events,
             const std::optional<StoredEventCursor> &cursor, QVector<int> *added, QString *error);
    [[nodiscard]] std::optional<StoredEventCursor> cursor(const QString &server) const;
    // The events of [from, to), oldest first; `server` empty: every server.
    [[nodiscard]] QVector<StoredServerEvent> events(const QDateTime &from, const QDateTime &to,
                                                    const QString &server = QString(), bool withXml = false) const;

    // Appends the event `id` with its XML when the file still holds it; false with `error`
    // when it cannot be read.
    bool appendById(qint64 id, QVector<StoredServerEvent> *events, QString *error) const;

private:
    // An event from a row of (address, kind, t, identity, signature, victims, objects,
    // session_id, wait_type, duration_ms, statement, body).
    [[nodiscard]] static StoredServerEvent eventFrom(const QSqlQuery &q, bool withXml);

    HistoryConnection &m_db;
    HistoryServers &m_servers;
    OutboxQueue &m_outbox;
};
