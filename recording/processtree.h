#pragma once

#include <QVector>

#include <sys/types.h>

// The processes of this machine as /proc shows them at one moment.
struct ProcessEntry
{
    pid_t pid = 0;
    pid_t parent = 0;
    quint64 startTicks = 0; // since boot, in clock ticks
    char state = '?';
};

[[nodiscard]] QVector<ProcessEntry> processTable();
// The start of `pid` in clock ticks since boot; 0 when it is gone.
[[nodiscard]] quint64 processStartTicks(pid_t pid);
// Every process below `root` by parent links (not `root` itself).
[[nodiscard]] QVector<pid_t> processSubtree(const QVector<ProcessEntry> &table, pid_t root);

// Makes this process the one that orphans among its descendants are given to, instead of
// init, so that a descendant that left its group and session (setsid) is still found
// below it. Returns false where the system does not allow it.
bool becomeChildSubreaper();
