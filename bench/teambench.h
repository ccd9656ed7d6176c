#pragma once

#include "benchutil.h"

// A team's history in PostgreSQL (a cluster of its own on loopback): a synthetic month of
// `servers` servers with `perServerDay` incidents a server a day, written to a recorder's
// file with its outbox and forwarded (incidents a second, with their chains), then the
// fleet's reads over it: who blocks most over 30 days, one incident's replay, the history
// window's first paint of a day (servers and the day's incidents).
void runTeamBenchmark(const BenchSetup &setup, int servers, int perServerDay);
