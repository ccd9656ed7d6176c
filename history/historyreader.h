#pragma once

#include "historysource.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVector>

#include <optional>

class HistoryConnection;

// Reads the incidents, the timeline, the ranking and the servers of the history file.
// Every read answers empty when the file is not open.
class HistoryReader
{
public:
    explicit HistoryReader(const HistoryConnection &db) : m_db(db) {}

    // Incidents that overlap [from, to), oldest first; `server` empty: every server.
    [[nodiscard]] QVector<IncidentSummary> incidents(const QDateTime &from, const QDateTime &to,
                                                     const QString &server = QString()) const;
    // One incident in full; none when there is no such id.
    [[nodiscard]] std::optional<Incident> incident(qint64 id) const;
    // The incidents of `ids` in full, by id; missing ids left out.
    [[nodiscard]] QVector<Incident> incidentsById(const QVector<qint64> &ids) const;
    // The samples stored for [from, to) of `server`.
    [[nodiscard]] QVector<TimelinePoint> timeline(const QDateTime &from, const QDateTime &to, const QString &server) const;
    // Heads ranked by the blocked session-seconds they held up in incidents that began in
    // [from, to), most first.
    [[nodiscard]] QVector<RankingRow> ranking(HistorySource::Grouping grouping, const QDateTime &from,
                                              const QDateTime &to, const QString &server = QString()) const;
    [[nodiscard]] QStringList servers() const;

private:
    const HistoryConnection &m_db;
};
