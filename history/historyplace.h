#pragma once

#include <QString>

// Checks the place of the history file as the audit file's is checked, touching the file
// itself only by name (never opening it, so no lock another connection of this process
// holds on it is dropped). With `create`, makes the missing folders 0700 and a missing
// file 0600 (a new file only: O_EXCL), and takes an existing file's mode back to 0600.
// Refuses a folder or file that is a symbolic link or another user's, a folder writable
// by others and anything but a regular file. An empty result means usable; otherwise it
// is the reason, in the user's words. `missing` is set when the file (or its folder) does
// not exist and `create` is false.
[[nodiscard]] QString checkHistoryPlace(const QString &path, bool create, bool *missing = nullptr);
// Whether the folder of `path` is on a filesystem mounted read-only.
[[nodiscard]] bool onReadOnlyFilesystem(const QString &path);
