#pragma once

#include <QDateTime>
#include <QString>

// What the client library says, in the Chinese forms of the messages it has them for,
// phrase by phrase; any other text unchanged.
[[nodiscard]] QString clientTextInChinese(const QString &text);

// A line of the window's strips: `shown` fits a line, its most useful part first;
// `full` is the whole text, for the tooltip.
struct StripText
{
    QString shown;
    QString full;
};
// A failed refresh: when the rows on screen were read (when valid) first, then why, its
// first line in Chinese where it has a Chinese form.
[[nodiscard]] StripText refreshFailure(const QString &errorText, const QDateTime &shownReadAt);
// A warning from the recorder or the settings, in Chinese where it can be, on one line.
[[nodiscard]] StripText warningLine(const QString &text);
