#pragma once

#include <QStringList>

// `morvane --deadlock-session ADDRESS [--remove] [--yes]`: prints the T-SQL of the
// database-scoped event session that records an Azure SQL Database's deadlocks (or of
// its removal) and runs it only with --yes, on that database alone.
[[nodiscard]] bool isDeadlockSessionCommand(const QStringList &arguments);
[[nodiscard]] int runDeadlockSessionCommand(const QStringList &arguments);
