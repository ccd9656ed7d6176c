#pragma once

#include "incidenttracker.h"

#include <QDateTime>
#include <QString>
#include <QVector>

#include <vector>

// The recorder's history written faster than real time: the churn benchmark's chains
// through the tracker and the store, as the recorder writes them.

// The `p` quantile (0 to 1) of `v`; 0 when empty.
[[nodiscard]] double percentile(std::vector<double> v, double p);

// The churn benchmark's chains, made as the stand-in makes them: `sessions` sessions from
// spid 115, every 20th blocked by an earlier one (a random one, by `seed`).
[[nodiscard]] QVector<SampledSession> churnChains(int sessions, quint32 seed, const QDateTime &loginBase);

struct Simulation
{
    qint64 bytes = 0;            // growth of the file, WAL copied in
    qint64 sessionIncidents = 0; // sessions summed over incidents
    qint64 incidents = 0;
    std::vector<double> writeMs;
    double seconds = 0;
};

// The file and its WAL.
[[nodiscard]] qint64 fileBytes(const QString &path);

// `servers` servers sampled every 5 s for `hours` of simulated time ending now. `churn`:
// the chains change every 20 s as in the churn benchmark (nothing, then seed 2, then
// seed 3); otherwise the same chains stay, their waits growing with the clock.
// `limitBytes` > 0: the file trimmed to it every 30 simulated seconds, as the recorder's
// background job does.
[[nodiscard]] Simulation simulate(const QString &path, int servers, double hours, bool churn, qint64 limitBytes = 0);
