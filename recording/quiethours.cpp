/*
 * Turns the quiet-hours text into windows and answers whether a local time falls in one of them.
 * Each window holds a bitmask of weekdays and a start and end in milliseconds since midnight.
 * parse splits the text on ";" or ",", reads the text before the first digit as the days and the
 * rest as the times, and stops at the first bad window. contains reads a window whose end is not
 * after its start as running from its own day into the next one.
 */
#include "quiethours.h"

#include <QRegularExpression>

namespace {

// 1 (Monday) … 7 (Sunday); 0 when `name` is no day.
int dayOfWeek(const QString &name)
{
    // Index d holds the day that QDate::dayOfWeek numbers d + 1, so "tue" or "Tuesday" gives 2.
    static const char *const days[] = {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};
    const QString n = name.trimmed().toLower();
    for (int d = 0; d < 7; ++d) {
        const QLatin1String full(days[d]);
        if (n == full || n == full.left(3))
            return d + 1;
    }
    return 0;
}

// Milliseconds since midnight of "H:MM" or "HH:MM", 24:00 only as an end; -1 otherwise.
int timeOfDay(const QString &hours, const QString &minutes, bool end)
{
    const int h = hours.toInt();
    const int m = minutes.toInt();
    // 24:00 passes only as an end: as an end it gives 86400000, as a start -1. The regex allows at
    // most two digits for each field, so h never exceeds 99.
    if (m > 59 || h > 24 || (h == 24 && (m != 0 || !end)))
        return -1;
    return (h * 60 + m) * 60000;
}

} // namespace

std::optional<QuietHours> QuietHours::parse(const QString &text, QString *error)
{
    static const QRegularExpression separator(QStringLiteral("[;,]"));
    static const QRegularExpression times(QStringLiteral("^(\\d{1,2}):(\\d{2})\\s*-\\s*(\\d{1,2}):(\\d{2})$"));
    const auto fail = [error](const QString &window, const QString &why) {
        if (error)
            *error = QStringLiteral("quiet hours \"%1\": %2").arg(window, why);
        return std::nullopt;
    };
    QuietHours hours;
    for (const QString &part : text.split(separator)) {
        const QString window = part.trimmed();
        if (window.isEmpty())
            continue;
        // The first digit separates the days from the times: in "Sat-Mon 23:00-02:00" it is at
        // index 8, which leaves "Sat-Mon" as the days.
        const qsizetype digit = window.indexOf(QRegularExpression(QStringLiteral("\\d")));
        if (digit < 0)
            return fail(window, QStringLiteral("no time of day; write e.g. \"Sun 01:00-05:00\""));
        const QString daysText = window.left(digit).trimmed();
        const QRegularExpressionMatch m = times.match(window.mid(digit).trimmed());
        if (!m.hasMatch())
            return fail(window, QStringLiteral("the times are not HH:MM-HH:MM"));
        Window w;
        w.startMs = timeOfDay(m.captured(1), m.captured(2), false);
        w.endMs = timeOfDay(m.captured(3), m.captured(4), true);
        if (w.startMs < 0 || w.endMs < 0)
            return fail(window, QStringLiteral("a time is not from 00:00 to 23:59 (24:00 only as the end)"));
        // An equal start and end would fall into the branch of contains that is meant for windows
        // crossing midnight.
        if (w.startMs == w.endMs)
            return fail(window, QStringLiteral("it starts where it ends"));
        if (daysText.isEmpty()) {
            // Bits 1 to 7 are all set, one for every day; bit 0 is never used.
            w.days = 0xfe;
        } else {
            const QStringList range = daysText.split(QLatin1Char('-'));
            const int first = dayOfWeek(range.first());
            const int last = dayOfWeek(range.last());
            // The size check comes after both lookups, so "Mon-Tue-Wed" is rejected as well. A
            // single day gives a one-element list, where first equals last.
            if (range.size() > 2 || !first || !last)
                return fail(window, QStringLiteral("\"%1\" is not a day (Mon … Sun) or a range of days (Mon-Fri)").arg(daysText));
            // d wraps from 7 back to 1, so "Sat-Mon" sets bits 6, 7 and 1. When first equals last,
            // only that day is set.
            for (int d = first;; d = d % 7 + 1) {
                w.days |= 1 << d;
                if (d == last)
                    break;
            }
        }
        hours.m_windows.append(w);
    }
    return hours;
}

bool QuietHours::contains(const QDateTime &localTime) const
{
    const int day = localTime.date().dayOfWeek();
    // The day before is needed for windows that cross midnight; Monday's day before is Sunday (7).
    const int previous = day == 1 ? 7 : day - 1;
    const int ms = localTime.time().msecsSinceStartOfDay();
    for (const Window &w : m_windows) {
        if (w.startMs < w.endMs) {
            if ((w.days & (1 << day)) && ms >= w.startMs && ms < w.endMs)
                return true;
        } else if (((w.days & (1 << day)) && ms >= w.startMs) || ((w.days & (1 << previous)) && ms < w.endMs)) {
            return true;
        }
    }
    return false;
}
