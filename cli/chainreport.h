#pragma once

#include <QByteArray>
#include <QString>

class ResultSet;
struct Snapshot;

// The blocking forest as text: one block per top, separated by a blank line; below a
// top its sessions, indented with box-drawing lines. Each line: the spid (or what a
// synthetic top stands for) with its marks, login, host, program, the wait and its type,
// what it waits on by name, the other sessions its threads wait on, the count held up
// and the cause (on a top) and the statement, the whole line cut to `width` display
// cells (no cut when width <= 0). When nothing blocks, one line per session under a
// heading that says so.
[[nodiscard]] QString formatTree(const ResultSet &qry, const Snapshot &snapshot, int width);

// One JSON object, UTF-8, on one line, newline-terminated: "server" (as typed),
// "snapshot_time", "warnings" and "rows", one object per result row in result order
// with every result column under its own name followed by the wait and chain fields and,
// for a session in a chain, what it waits on by name, the cause, its transaction's start,
// its isolation level and its whole statement when that is longer than the procedure's.
// Text values lose trailing blanks.
[[nodiscard]] QByteArray jsonReport(const ResultSet &qry, const Snapshot &snapshot,
                                    const QString &server);
