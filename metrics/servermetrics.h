#pragma once

#include <QString>

#include <optional>

// The blocking one sample of a server saw.
struct BlockingFigures
{
    int blockedSessions = 0;
    int headSessions = 0;          // sessions (or odd blockers) at the top of a chain
    double longestWaitSeconds = 0;
    double summedWaitSeconds = 0;  // the sum of the blocked sessions' current waits
    int chainDepthMax = 0;         // 0: nothing blocked; 1: heads and their direct victims only
    // Left empty when the sample could not read them.
    std::optional<int> sleepingSessionsOpenTransaction; // running nothing, a transaction open
    std::optional<int> sleepingHeads;                   // such sessions that block others
    // The longest current wait of a secondary's blocked redo thread; empty when none is.
    std::optional<double> redoBlockedSeconds;
};

// What the endpoint shows of one server: its last sample's figures and the recorder's
// counters for it. `blocking` is meaningful only while `up`.
struct ServerMetrics
{
    QString server;                   // the address as given
    bool up = false;                  // the last sample read the server
    qint64 sampledAtMs = 0;           // end of the last sample attempt, ms since the epoch
    double sampleDurationSeconds = 0; // of the last sample attempt
    quint64 sampleFailures = 0;
    quint64 incidents = 0;            // blocking incidents opened since the recorder started
    quint64 deadlocks = 0;            // deadlocks the server recorded since the recorder started
    // The age of the server's oldest open transaction at its last read (0: none open), a
    // read of its own at a lower rate than the samples; empty when not read, when that read
    // failed, and from a failed sample until the next read.
    std::optional<double> oldestOpenTransactionSeconds;
    // Read with it: the longest-running transaction that keeps row versions alive (0: none)
    // and the version store's size in tempdb; empty when not read or unknown.
    std::optional<double> versionStoreHolderSeconds;
    std::optional<double> versionStoreBytes;
    BlockingFigures blocking;
};
