#pragma once

#include <QDateTime>
#include <QString>
#include <QVector>

#include <optional>

// Weekly hours without alerts, as written in [alerts] quiet: windows separated by ";" or
// ",", each "DAYS HH:MM-HH:MM" where DAYS is a day (Mon … Sun or Monday … Sunday, any
// case), a range of days ("Mon-Fri", "Sat-Mon") or left out for every day. The start is
// included, the end (up to 24:00) is not. A window whose end is not after its start
// crosses midnight and ends on the next day: "Sat 23:00-02:00" is Saturday 23:00 to
// Sunday 02:00.
class QuietHours
{
public:
    // The hours `text` names (an empty text: none), or nullopt and, when given, `error`
    // quoting the window that is wrong.
    [[nodiscard]] static std::optional<QuietHours> parse(const QString &text, QString *error = nullptr);

    // Whether `localTime`, read by its own date and time of day, falls in a window.
    [[nodiscard]] bool contains(const QDateTime &localTime) const;
    [[nodiscard]] bool isEmpty() const { return m_windows.isEmpty(); }

private:
    struct Window
    {
        int days = 0;    // bit d for the day d of the week, Monday 1 … Sunday 7
        int startMs = 0; // since midnight
        int endMs = 0;
    };
    QVector<Window> m_windows;
};
