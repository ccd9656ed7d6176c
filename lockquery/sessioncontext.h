#pragma once

#include "error.h"

#include <QDateTime>
#include <QString>
#include <QVector>

#include <optional>

class Connection;

// One row of the server's process table as the waits statement reads it (one per
// thread of a session).
struct WaitRow
{
    qint64 spid = 0;
    qint64 ecid = 0;
    QDateTime loginTime;
    qint64 waitMs = 0;
    QString type;     // padding dropped
    QString resource; // padding dropped
    QDateTime lastBatch;
};

// What the tool learns about its login and the sessions besides the lock query's rows.
struct SessionContext
{
    // Whether the login may see other sessions (VIEW SERVER STATE, on SQL Server 2022
    // VIEW SERVER PERFORMANCE STATE as well, or sysadmin); empty
    // when the check itself failed.
    std::optional<bool> viewServerState;
    // Azure SQL Database: the right above is VIEW DATABASE STATE, and the sessions are
    // the connected database's alone.
    bool databaseScoped = false;
    QString database; // the connected database, when databaseScoped

    qint64 ownSpid = 0; // the tool's own session; 0 when unknown
    bool waitsRead = false;
    QVector<WaitRow> waits;
    Outcome waitsError; // why the waits could not be read
};

// Reads the context on the open connection `cn`, after the lock query: the right and
// the own spid always, the waits only when `withWaits`. Never fails as a whole: a part
// that cannot be read stays unknown (the waits say why).
[[nodiscard]] SessionContext readSessionContext(Connection &cn, bool withWaits);

// The warning for a login that sees only its own session, empty when none is due.
[[nodiscard]] QString rightsWarning(const SessionContext &context);

// What a list without blocking cannot tell: on Azure SQL Database the sessions of other
// databases are not visible; empty elsewhere.
[[nodiscard]] QString scopeNote(const SessionContext &context);
