#pragma once

#include "error.h"

#include <QDateTime>
#include <QHash>
#include <QPair>
#include <QString>

#include <optional>

class Connection;

// Who keeps the version store from being cleaned up, as one read found it.
struct VersionStore
{
    bool attempted = false;
    QString failure; // why the read failed; empty when it did not
    // By session id and login time (ms since the epoch): the elapsed seconds of the
    // session's oldest transaction that generates or reads row versions.
    QHash<QPair<qint64, qint64>, qint64> holders;
    // The version store's space in tempdb over all databases; empty where the server has
    // no view of it (before SQL Server 2016 SP2).
    std::optional<qint64> reservedKb;

    // Seconds for the session `spid` that logged in at `loginTime`; empty for none.
    [[nodiscard]] std::optional<qint64> heldBy(qint64 spid, const QDateTime &loginTime) const;
    // The longest holder's id, login time and seconds; empty when none.
    struct Holder
    {
        qint64 sessionId = 0;
        QDateTime loginTime;
        qint64 seconds = 0;
    };
    [[nodiscard]] std::optional<Holder> longest() const;
};

// Reads the holders and the space on the open connection `cn` (one guarded batch). A
// login without VIEW SERVER STATE (VIEW SERVER PERFORMANCE STATE from 2022; VIEW
// DATABASE STATE on Azure SQL Database) gets the server's permission error.
[[nodiscard]] Outcome readVersionStore(Connection &cn, VersionStore *store);
// The same, the failure kept in the result's `failure`.
[[nodiscard]] VersionStore readVersionStore(Connection &cn);
