#pragma once

#include "deadlock.h"

#include <QHash>
#include <QJsonObject>

// How deadlocks and long lock waits are shown outside the window: the text of
// `morvane --deadlocks --print`, their JSON, and the .xdl files.

// One deadlock with what the list shows: its signature and how often that occurred.
struct DeadlockEntry
{
    Deadlock deadlock;
    QString server;
    QString signature;
    int repeats = 1; // deadlocks of the same signature in the range
};

// Fills each entry's signature and repeats over `entries`.
void countSignatures(QVector<DeadlockEntry> *entries);

[[nodiscard]] QString deadlockText(const DeadlockEntry &entry);
[[nodiscard]] QString lockWaitText(const LockWait &wait);
[[nodiscard]] QJsonObject deadlockJson(const DeadlockEntry &entry);
[[nodiscard]] QJsonObject lockWaitJson(const LockWait &wait);
// The victims as the list shows them: "login / program" each, joined.
[[nodiscard]] QString victimsText(const Deadlock &deadlock);
// "deadlock-20261213-002015-412.xdl": the deadlock's UTC time.
[[nodiscard]] QString xdlFileName(const Deadlock &deadlock);
// The server's XML as an .xdl file holds it.
[[nodiscard]] QByteArray xdlContent(const Deadlock &deadlock);
