#pragma once

#include "historysource.h"
#include "historystore.h"
#include "teamurl.h"

#include <QSqlQuery>

#include <map>
#include <memory>

// A team's history in PostgreSQL through Qt SQL's QPSQL driver: recorders send their
// incidents and samples to it, the reports and the window read every recorder's. Each
// instance has its own connection and is used on one thread.
class TeamStore : public HistorySource
{
public:
    TeamStore();
    ~TeamStore() override;
    TeamStore(const TeamStore &) = delete;
    TeamStore &operator=(const TeamStore &) = delete;

    enum class Access { Write, Read };
    // Connects; `password` empty: libpq finds it (~/.pgpass, PGPASSFILE). Write brings
    // the schema up to date; Read needs it made already. A schema newer than this
    // program is refused. False with `error` told as explainTeamError() tells it.
    bool open(const TeamUrl &url, const QString &password, Access access, QString *error);
    [[nodiscard]] bool isOpen() const;
    void close();

    // Stores the batch in one transaction, keyed by (recorder, server, incident) and
    // (recorder, server, time): sent again, it replaces what it sent before and adds
    // nothing twice.
    bool send(const QString &recorder, const HistoryStore::OutboxBatch &batch, QString *error);

    [[nodiscard]] QVector<IncidentSummary> incidents(const QDateTime &from, const QDateTime &to,
                                                     const QString &server = QString()) const override;
    // By the id the team's database gave it (IncidentSummary::id of incidents()).
    [[nodiscard]] std::optional<Incident> incident(qint64 id) const override;
    [[nodiscard]] QVector<TimelinePoint> timeline(const QDateTime &from, const QDateTime &to,
                                                  const QString &server) const override;
    [[nodiscard]] QVector<RankingRow> ranking(Grouping grouping, const QDateTime &from, const QDateTime &to,
                                              const QString &server = QString()) const override;
    [[nodiscard]] QStringList servers() const override;
    [[nodiscard]] QVector<StoredServerEvent> serverEvents(const QDateTime &from, const QDateTime &to,
                                                          const QString &server = QString(),
                                                          bool withXml = false) const override;

    static int schemaVersion();

private:
    bool connectTo(const TeamUrl &url, const QString &password, Access access, QString *error);
    bool migrate(QString *error);
    bool fail(const QSqlQuery &q, QString *error) const;
    // Runs `sql` with `values` bound in order; prepared once per connection.
    bool run(const QString &sql, const QVector<QVariant> &values, QString *error, QSqlQuery **out = nullptr) const;
    QSqlQuery query() const;

    QString m_connectionName;
    mutable std::map<QString, std::unique_ptr<QSqlQuery>> m_prepared;
};
