#pragma once

#include <QStringList>

// `morvane --deadlocks ADDRESS [--since D | --from T --to T] [--print | --json | --xdl DIR]`:
// the deadlocks and long lock waits the server's system_health session still holds,
// read straight from the server. Returns the exit code: 0, 1 when nothing could be read
// (the reason on stderr), 2 for a usage error. Needs a QCoreApplication.
[[nodiscard]] bool isDeadlocksCommand(const QStringList &arguments);
int runDeadlocksCommand(const QStringList &arguments);
