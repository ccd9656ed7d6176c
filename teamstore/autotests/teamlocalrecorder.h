#pragma once

#include "historyforwarder.h"
#include "historysamples.h"
#include "historystore.h"
#include "postgresserver.h"
#include "teamurl.h"

#include <QTemporaryDir>

using historytest::at;

// A sample of `server` at `seconds` where `victims` sessions wait on session 52 of
// `program`, whose statement would end a string and a statement if pasted into SQL.
inline BlockingSample sample(const QString &server, int seconds, int victims, const QString &program)
{
    return historytest::sample(server, seconds, victims, program,
                               QStringLiteral("begin tran update 库存 set 数量 = 0 -- '); drop table x; --"));
}

// A recorder's local file with the outbox on, fed samples through a tracker.
struct LocalRecorder
{
    QTemporaryDir dir;
    HistoryStore store;
    IncidentTracker tracker{5};

    bool open(QString *error)
    {
        store.outbox().setEnabled(true);
        return store.open(path(), error);
    }
    [[nodiscard]] QString path() const { return dir.filePath(QStringLiteral("history.sqlite")); }
    // One incident of `server`: `samples` samples from `start` with up to three victims, then quiet.
    bool incident(const QString &server, int start, int samples, const QString &program, QString *error)
    {
        QVector<BlockingSample> all;
        for (int i = 0; i <= samples; ++i)
            all << sample(server, start + 5 * i, i < samples ? 1 + i % 3 : 0, program);
        return historytest::writeAll(&store, &tracker, all, error);
    }
    // A deadlock the system_health session of `server` holds, as the recorder keeps it.
    bool deadlock(const QString &server, int seconds, const QString &identity, QString *error)
    {
        StoredServerEvent e;
        e.server = server;
        e.time = at(seconds);
        e.identity = identity;
        e.signature = QStringLiteral("sig-") + identity;
        e.victims = QStringLiteral("app / 订单服务");
        e.objects = QStringLiteral("erp.dbo.库存");
        e.statement = QStringLiteral("update 库存 set 数量 = 1 -- ');");
        e.xml = QStringLiteral("<deadlock><victim-list/><!-- ") + identity + QStringLiteral(" --></deadlock>");
        QVector<int> added;
        return store.events().add(server, {e}, std::nullopt, &added, error);
    }
};


// The database morvane of `pg` as `user`, `query` appended to the URL.
inline TeamUrl teamUrl(const PostgresServer &pg, const QString &user, const QString &query = QString())
{
    QString error;
    return parseTeamUrl(QStringLiteral("postgresql://%1@127.0.0.1:%2/morvane%3").arg(user).arg(pg.port()).arg(query), &error)
        .value_or(TeamUrl());
}

// A forwarder of `local` as recorder `recorder`, writing over verified TLS, retrying fast.
inline HistoryForwarder::Config forwarderConfig(const PostgresServer &pg, const LocalRecorder &local, const QString &recorder)
{
    HistoryForwarder::Config c;
    c.historyPath = local.path();
    c.url = teamUrl(pg, QStringLiteral("morvane_writer"), QStringLiteral("?sslmode=verify-full&sslrootcert=") + pg.caPath());
    c.password = QStringLiteral("writer-secret");
    c.recorderId = recorder;
    c.retryMs = 100;
    c.idleMs = 50;
    return c;
}
