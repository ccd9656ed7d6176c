#pragma once

#include <QString>

// Saves a plan's XML as a .sqlplan file that SQL Server's own tools open (UTF-8 with its
// declaration). The plan holds statements and object names, so the file is new (0600),
// never one that exists nor where a symbolic link points: when `path` is taken,
// "NAME-2.sqlplan", "NAME-3.sqlplan", ... are tried. Returns the path written, or empty
// with `error`.
[[nodiscard]] QString saveSqlPlan(const QString &path, const QString &xml, QString *error);
