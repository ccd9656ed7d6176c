#pragma once

#include "historysource.h"
#include "incidenttracker.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QString>
#include <QVariant>
#include <QVector>

#include <optional>

class HistoryConnection;
class OutboxQueue;
class HistoryServers;

// Writes the samples and the incident events they caused, with the ids of the texts,
// statements and sessions they refer to, each stored once. Only what changed in an open
// incident is written again.
class HistoryWriter
{
public:
    HistoryWriter(HistoryConnection &db, HistoryServers &servers, OutboxQueue &outbox)
        : m_db(db), m_servers(servers), m_outbox(outbox)
    {
    }

    // Writes one sample and the incident events it caused, in one transaction. Opened
    // incidents get their id in `events`. False with `error` when the write failed
    // (nothing of it is kept). A sample without a time writes the events alone.
    bool write(const BlockingSample &sample, QVector<IncidentTracker::Event> *events, QString *error);

    // Many writes in one transaction (a synthetic history): write() then neither begins
    // nor commits; false when the transaction could not begin or commit.
    bool beginBulk();
    bool endBulk();

    // Forgets every id it holds from the file (the file was closed).
    void forget();

    // An open incident's sessions have their times and waits rewritten every so many samples.
    static constexpr int refreshSamples = 12;
    // How far a wait may stray from the time that passed and still count as the same wait.
    static constexpr qint64 waitToleranceMs = 1000;
    // Entries the text and session id caches hold before they start again.
    static constexpr int cacheLimit = 200000;

private:
    // Forgets the ids cached from the file when another connection changed it.
    void dropCachesIfChanged();
    qint64 statementId(const QString &text, QString *error);
    // The id of `text` in texts (null for an empty text).
    QVariant textId(const QString &text, QString *error);
    // The id of the session in sessions, its facts stored the first time.
    qint64 sessionId(qint64 server, qint64 spid, const QDateTime &loginTime, const QString &login, const QString &host,
                     const QString &program, const QString &database, QString *error);
    bool writeIncident(Incident *incident, qint64 serverId, QString *error);

    HistoryConnection &m_db;
    HistoryServers &m_servers;
    OutboxQueue &m_outbox;
    QHash<QByteArray, qint64> m_statementIds; // by hash
    // What is stored of an open incident, so that only changes are written.
    struct Written
    {
        QHash<QByteArray, QByteArray> sessions; // spid|login time -> what its row says
        int heads = 0;
        // The last point stored, and how the samples after it went on: 0 unknown yet,
        // 1 the same values, 2 the same waits grown by the time that passed.
        std::optional<IncidentPoint> point;
        int pointMode = 0;
        QDateTime peak;
    };
    QHash<qint64, Written> m_written;
    QHash<QString, qint64> m_textIds;
    QHash<QByteArray, qint64> m_sessionIds;         // server|spid|login time
    QHash<QString, bool> m_lastStoredQuiet;         // per server: whether the last sample kept was quiet
    qint64 m_dataVersion = -1;
    bool m_bulk = false;
};
