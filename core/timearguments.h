#pragma once

#include <QDateTime>
#include <QString>

// What the command line takes for a time range (--since, --from, --to).

// "90s", "30m", "24h", "7d", "2w" (a bare number: seconds); 0 when it is none of these.
[[nodiscard]] qint64 durationSeconds(const QString &text);

// Local time "yyyy-MM-dd HH:mm[:ss]", "yyyy-MM-ddTHH:mm:ss" or "yyyy-MM-dd", in UTC;
// invalid when it is none of these.
[[nodiscard]] QDateTime localTimeArgument(const QString &text);
