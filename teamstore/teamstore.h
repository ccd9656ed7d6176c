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

    // Stores the batch in one transaction, keyed by (recorder's uuid, server, incident) and
    // (recorder's uuid, server, time): sent again, it replaces what it sent before and adds
    // nothing twice. `recorder` is the name shown for the rows. `refusedContent` is true
    // when PostgreSQL refused the batch for what it holds (a data exception, a violated
    // constraint, a value past a limit) rather than for the connection or its rights.
    bool send(const QString &recorderUuid, const QString &recorder, const OutboxBatch &batch,
              QString *error, bool *refusedContent = nullptr);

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

    // Why the last read failed (the reads above then return nothing); empty when it worked.
    [[nodiscard]] QString readError() const override { return m_readError; }

private:
    bool connectTo(const TeamUrl &url, const QString &password, Access access, QString *error);
    bool migrate(QString *error);
    bool fail(const QSqlQuery &q, QString *error) const;
    // A read's start: false with readError() set when the store is not open.
    bool beginRead() const;
    bool readFailed(const QString &error) const;
    // Runs `sql` with `values` bound in order; prepared once per connection.
    bool run(const QString &sql, const QVector<QVariant> &values, QString *error, QSqlQuery **out = nullptr) const;
    QSqlQuery query() const;

    QString m_connectionName;
    mutable QString m_readError;
    mutable QString m_sqlState; // of the last failure
    mutable std::map<QString, std::unique_ptr<QSqlQuery>> m_prepared;
};
