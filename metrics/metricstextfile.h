#pragma once

#include <QByteArray>
#include <QString>

// Replaces the file at `path` with `text` in one step (a temporary file beside it, then a
// rename), so a reader sees the old text or the new one, never a part. Returns the error,
// empty on success; the old file is left as it was on failure.
[[nodiscard]] QString writeMetricsTextfile(const QString &path, const QByteArray &text);
