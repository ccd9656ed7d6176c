#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QStringList>

// One run of the built tool as a user starts it.
struct Run
{
    int exitCode = -1; // -1: it crashed or did not end within a minute
    QByteArray out;
    QByteArray err;
};

// The tool with `args`, its output to pipes.
[[nodiscard]] Run runTool(const QStringList &args,
                          const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment());

// The tool with its standard output on a terminal (a pseudo-terminal that passes bytes
// through unchanged); standard error is not kept.
[[nodiscard]] Run runOnTerminal(const QStringList &args);
