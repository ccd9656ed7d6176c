#pragma once

#include "error.h"

#include <QDateTime>
#include <QString>

#include <optional>

class Connection;

// The server's oldest open transaction, as one read found it. Times are the server's
// wall clock; the age was computed by the server against its own clock.
struct OldestTransaction
{
    qint64 sessionId = 0;
    QDateTime loginTime; // with sessionId the session's identity
    QString login;
    QString database;    // where the transaction first wrote, else the session's database
    QDateTime begin;
    qint64 ageMs = 0;    // never negative
};

// Reads the oldest open transaction of a user session other than the caller's on the
// open connection `cn` (one guarded batch); `oldest` is left empty when none is open. A
// login without VIEW SERVER STATE (from SQL Server 2022 VIEW SERVER PERFORMANCE STATE)
// gets the server's permission error.
[[nodiscard]] Outcome readOldestTransaction(Connection &cn, std::optional<OldestTransaction> *oldest);
