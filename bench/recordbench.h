#pragma once

#include "benchutil.h"

// The recorder: many stand-ins sampled by one in-process Recorder (CPU share of a core,
// statements per sample, SQLite write time per sample, history growth), then
// `morvane --history --since 24h` over a synthetic year of incidents.
// Then the same chains simulated through the tracker and the store (an hour of churn and
// of steady chains: bytes per session per incident, growth, write times), and a month of
// synthetic incidents: `--history --since 24h` and `30d`, the history window's first paint.
// `capMegabytes` > 0: the churn again, long enough to pass that size limit, then the
// month's listing and the window on what the limit kept.
void runRecordBenchmark(const BenchSetup &setup, int servers, int seconds, int incidents, int capMegabytes);
// `--history-window PATH`: the history window on the offscreen platform over PATH; prints
// paint_ms, from making the window to the first paint of its list and chart.
int runHistoryWindowChild(int argc, char **argv);
