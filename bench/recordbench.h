#pragma once

#include "benchutil.h"

// The recorder: many stand-ins sampled by one in-process Recorder (CPU share of a core,
// statements per sample, SQLite write time per sample, history growth), then
// `morvane --history --since 24h` over a synthetic year of incidents.
void runRecordBenchmark(const BenchSetup &setup, int servers, int seconds, int incidents);
