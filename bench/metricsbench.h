#pragma once

#include "benchutil.h"

// One recorder (`morvane --record --metrics-listen`) pinned to one core, sampling
// `servers` stand-in servers of 1,000 sessions (5 % blocked) every 5 s for `seconds`,
// scraped every 200 ms meanwhile: the CPU per server-sample, the servers one core could
// sample every 5 s at that cost, whether every server kept its interval, and the scrape's
// response time. Prints the table; returns whether the targets were met.
bool runMetricsBenchmarks(const BenchSetup &setup, int servers, int seconds);
