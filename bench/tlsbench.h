#pragma once

#include "benchutil.h"

// Logins with certificate checks side by side: ten TLS-checked stand-ins in one --tsv
// run against each alone, and the recorder's first samples of nine of them beside a
// server that accepts connections and never answers.
bool runTlsBenchmarks(const BenchSetup &setup);
