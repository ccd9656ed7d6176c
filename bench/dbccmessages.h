#pragma once

#include "benchutil.h"

// What the procedure's DBCC messages cost the tool: the same listing of `sessions`
// sessions with a real server's notices (2528 per row, 7955 for the one session in 100
// that ends before its statement is read) and without them (as WITH NO_INFOMSGS, nobody
// gone). Prints a table of medians.
void runDbccMessages(const BenchSetup &setup, int sessions);
