#pragma once

#include <QByteArray>
#include <QString>

class ResultSet;
struct Snapshot;

// The blocking forest as text: one block per top, separated by a blank line; below a
// top its sessions, indented with box-drawing lines. Each line: the spid (or what a
// synthetic top stands for) with its marks, login, host, program, the wait and its type,
// the count held up (on a top) and the statement, the whole line cut to `width` display
// cells (no cut when width <= 0). When nothing blocks, one line per session under a
// heading that says so.
[[nodiscard]] QString formatTree(const ResultSet &qry, const Snapshot &snapshot, int width);

// One JSON object, UTF-8, on one line, newline-terminated: "server" (as typed),
// "snapshot_time", "warnings" and "rows", one object per result row in result order
// with every result column under its own name followed by the wait and chain fields.
[[nodiscard]] QByteArray jsonReport(const ResultSet &qry, const Snapshot &snapshot,
                                    const QString &server);
