#pragma once

#include <QStringList>

// `morvane --record [--interval S] [--alert-command PROGRAM] ADDRESS...`: samples until
// SIGINT or SIGTERM, prints a line per opened and closed incident, exits 0 (2: usage).
// Needs a QCoreApplication.
int runRecordCommand(const QStringList &arguments);
