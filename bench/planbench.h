#pragma once

#include "benchutil.h"

// The 执行计划 tab on a 5 MB plan (about 9,000 operators, run-time counters, every tenth on
// the locked table): parse, model, marks, the tree opened and painted, in a fresh
// window process; and the lock query's batches with and without the tab in use.
void runPlanBenchmark(const BenchSetup &setup);

// `--plan-tab`: one timing of the tab on the generated plan. Prints ms, parse_ms, operators.
int runPlanTabChild(int argc, char **argv);
