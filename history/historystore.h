#pragma once

#include "historyconnection.h"
#include "historyoutbox.h"
#include "historyreader.h"
#include "historyretention.h"
#include "historyservers.h"
#include "historysource.h"
#include "historywriter.h"
#include "outboxqueue.h"
#include "servereventstore.h"

// The history file: owns its connection and hands out the writer, the reader, retention,
// the outbox and the servers' events, each working through that connection. It is also
// the HistorySource a window reads the local file through.
class HistoryStore : public HistorySource
{
public:
    HistoryStore() = default;
    ~HistoryStore() override;
    HistoryStore(const HistoryStore &) = delete;
    HistoryStore &operator=(const HistoryStore &) = delete;

    // $XDG_STATE_HOME/morvane/history.sqlite (~/.local/state when unset).
    [[nodiscard]] static QString defaultPath();

    // See HistoryConnection::open and openReadOnly.
    bool open(const QString &path, QString *error, QString *notice = nullptr);
    bool openReadOnly(const QString &path, QString *error);
    void close();
    [[nodiscard]] bool isOpen() const { return m_db.isOpen(); }
    [[nodiscard]] QString path() const { return m_db.path(); }

    [[nodiscard]] HistoryConnection &connection() { return m_db; }
    [[nodiscard]] HistoryWriter &writer() { return m_writer; }
    [[nodiscard]] const HistoryReader &reader() const { return m_reader; }
    [[nodiscard]] HistoryRetention &retention() { return m_retention; }
    [[nodiscard]] const HistoryRetention &retention() const { return m_retention; }
    [[nodiscard]] HistoryOutbox &outbox() { return m_outbox; }
    [[nodiscard]] const HistoryOutbox &outbox() const { return m_outbox; }
    [[nodiscard]] ServerEventStore &events() { return m_events; }
    [[nodiscard]] const ServerEventStore &events() const { return m_events; }

    // HistorySource, answered by the reader and the servers' events.
    [[nodiscard]] QVector<IncidentSummary> incidents(const QDateTime &from, const QDateTime &to,
                                                     const QString &server = QString()) const override
    {
        return m_reader.incidents(from, to, server);
    }
    [[nodiscard]] std::optional<Incident> incident(qint64 id) const override { return m_reader.incident(id); }
    [[nodiscard]] QVector<TimelinePoint> timeline(const QDateTime &from, const QDateTime &to,
                                                  const QString &server) const override
    {
        return m_reader.timeline(from, to, server);
    }
    [[nodiscard]] QVector<RankingRow> ranking(Grouping grouping, const QDateTime &from, const QDateTime &to,
                                              const QString &server = QString()) const override
    {
        return m_reader.ranking(grouping, from, to, server);
    }
    [[nodiscard]] QStringList servers() const override { return m_reader.servers(); }
    [[nodiscard]] QVector<StoredServerEvent> serverEvents(const QDateTime &from, const QDateTime &to,
                                                          const QString &server = QString(),
                                                          bool withXml = false) const override
    {
        return m_events.events(from, to, server, withXml);
    }
    [[nodiscard]] QDateTime retainedSince() const { return m_retention.retainedSince(); }

private:
    HistoryConnection m_db;
    OutboxQueue m_queue{m_db};
    HistoryReader m_reader{m_db};
    HistoryServers m_servers{m_db, m_queue};
    HistoryWriter m_writer{m_db, m_servers, m_queue};
    HistoryRetention m_retention{m_db};
    ServerEventStore m_events{m_db, m_servers, m_queue};
    HistoryOutbox m_outbox{m_db, m_queue, m_reader, m_events};
};
