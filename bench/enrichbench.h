#pragma once

#include "benchutil.h"

// What naming the locked objects and reading the heads' facts add to a query: 10,000
// sessions with 1,000 blocked, their waits spread over `databases` databases; the query
// (login, procedure, waits) against the enrichment reads, and the batches they send.
void runEnrichment(const BenchSetup &setup);
