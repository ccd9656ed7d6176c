#pragma once

#include "benchutil.h"

// The window's query measured live: how long its event loop stalls while 50,000 large
// rows are read and shown, how soon a cancel leaves it idle, and ten servers in one
// report run against the slowest of them alone.

// Prints the three measurements and their targets; returns whether all were met.
bool runLiveBenchmarks(const BenchSetup &setup);

// `--stall ADDRESS`: the window on the offscreen platform, one query through the query
// button while a 5 ms timer ticks on the window's thread. Prints max_gap_ms (the longest
// gap between ticks from the click to the tick after the list's first paint with the
// rows), fetch_ms, reset_ms (the model's reset with the sort proxy and the view),
// apply_ms (the whole hand-over of the rows), paint_ms (the dispatch holding that first
// paint) and rows; then a line `slowest=` naming the longest event dispatches.
int runStallChild(int argc, char **argv);

// `--cancel SCENARIO RUNS`: starts a stand-in with SCENARIO, then RUNS times starts the
// window's query, waits until the server has the exec, presses Esc and times until the
// window is idle again with "查询已取消". Prints cancel_ms=a,b,… in run order.
int runCancelChild(int argc, char **argv);
