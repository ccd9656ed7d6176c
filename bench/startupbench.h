#pragma once

#include "benchutil.h"

// How fast the command starts: `morvane --version`, `--help` and `--tsv` of a stand-in
// with 10 sessions, `runs` times each (wall and CPU medians), and which of Qt's libraries
// each loads (from the dynamic loader's own log).
void runStartupBenchmarks(const BenchSetup &setup, int runs);
