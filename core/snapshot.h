#pragma once

#include "blockingforest.h"
#include "enrichment.h"
#include "escalation.h"
#include "redolag.h"
#include "sessioncontext.h"
#include "versionstore.h"

#include <QDateTime>

class Connection;
class ResultSet;

// What one query tells beyond its rows: the login's right and own session, the waits
// (read only when some session is blocked), who blocks whom, and when the rows were read.
struct Snapshot
{
    SessionContext context;
    BlockingForest forest;
    // Names of what victims wait on and facts about the sessions in chains (read with
    // the waits).
    Enrichment enrichment;
    // Who keeps row versions alive (read with the enrichment).
    VersionStore versionStore;
    // Lock escalation on the tables victims wait on (OBJECT and TAB locks), by database
    // and object id; a failed read leaves every such object a failure of its own.
    Escalations escalations;
    // The lag of the databases whose redo thread (command DB STARTUP) is blocked, by
    // database id, and why it could not be read.
    QHash<qint64, RedoLag> redoLags;
    QString redoFailure;
    QDateTime readAt; // local time of the client
    // Texts for the user: the missing right, waits that could not be read.
    [[nodiscard]] QStringList warnings() const;
    // When the rows were read, how long the query took, and the chains and blocked
    // sessions among them (or the sessions, when nothing blocks).
    [[nodiscard]] QString summary(qint64 elapsedMs, int rows) const;
    // The cause line of a session node (empty when nothing is known), and what a
    // session node waits on by name (null when it waits on nothing named, or on a
    // resource of no known form outside a lock wait).
    [[nodiscard]] QString causeOf(int node) const;
    [[nodiscard]] const LockedObject *objectOf(int node) const;
    [[nodiscard]] const SessionFacts *factsOf(int node) const;
    // Lock escalation on the table a session node waits on; null when it waits on no
    // table lock or nothing was read.
    [[nodiscard]] const ObjectEscalation *escalationOf(int node) const;
    // objectOf()'s display, followed by escalationOf()'s after "；"; empty when no object.
    [[nodiscard]] QString objectText(int node) const;
    // redoBlockedText() for a blocked session node that is a secondary's redo thread;
    // empty for any other.
    [[nodiscard]] QString redoOf(int node) const;
};

// Completes a snapshot after the lock query left its rows open in `qry` on `cn`; the
// waits are read when `withWaits` and some session is blocked.
[[nodiscard]] Snapshot readSnapshot(Connection &cn, const ResultSet &qry, bool withWaits = true);
