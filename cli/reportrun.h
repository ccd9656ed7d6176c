#pragma once

#include "settings.h"

#include <QStringList>

// The report modes over one or more servers, once or watching.
struct ReportRequest
{
    enum Mode { Print, Tsv, Tree, Json };
    Mode mode = Print;
    QStringList addresses;   // as typed, in the order given; at least one
    double watchSeconds = 0; // 0: one snapshot
    int count = 0;           // snapshots when watching; 0: until interrupted
    bool plans = false;      // Json: each head's plan too
    Settings settings;
};

// Queries the servers in parallel (at most eight at a time, each on its own connection
// with its own time-outs) and writes each snapshot to stdout, grouped per server in the
// order given; a server that fails writes its error to stderr (prefixed with its address
// when there are several) and the others still print. When watching, a snapshot is taken
// every `watchSeconds` (a slow one is followed at once by the next); --print and --tree
// redraw in place on a terminal and append snapshots under a header line otherwise; TSV
// writes its header once and starts every row with snapshot_time (and server, when
// several); JSON writes one object per server and snapshot, one per line. The first
// SIGINT cancels every server once and ends the run: a watch with exit status 0 unless a
// snapshot failed (1), a single snapshot with InterruptedExit. A second SIGINT or a
// SIGTERM ends the process at once, killed by that signal.
[[nodiscard]] int runReports(const ReportRequest &request);

// 128 + SIGINT, as a shell reports a command that Ctrl+C stopped.
constexpr int InterruptedExit = 130;
