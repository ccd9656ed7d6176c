#pragma once

#include "benchutil.h"

// The read of a server's system_health session: a 20 MB event file of 5,000 events
// (1,000 deadlock reports, 500 lock waits) read and parsed the first time, in a fresh
// process (its CPU and the memory it adds), and the read with nothing new (its batches
// and reply time).
void runDeadlockBenchmark(const BenchSetup &setup);

// `--deadlock-read ADDRESS`: the first read, parsing every deadlock and wait, their
// signatures and names. Prints ms, cpu_ms, base_kb (RSS after the login), peak_kb
// (VmHWM), deadlocks, waits.
int runDeadlockReadChild(int argc, char **argv);
