#include "timearguments.h"

#include <QHash>

qint64 durationSeconds(const QString &text)
{
    static const QHash<QChar, qint64> units = {{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}, {'w', 7 * 86400}};
    QString number = text.trimmed().toLower();
    qint64 unit = 1;
    if (!number.isEmpty() && units.contains(number.back())) {
        unit = units.value(number.back());
        number.chop(1);
    }
    bool ok = false;
    const double value = number.toDouble(&ok);
    return ok && value > 0 ? qint64(value * double(unit)) : 0;
}

QDateTime localTimeArgument(const QString &text)
{
    for (const char *format : {"yyyy-MM-dd HH:mm:ss", "yyyy-MM-dd HH:mm", "yyyy-MM-ddTHH:mm:ss", "yyyy-MM-dd"}) {
        const QDateTime t = QDateTime::fromString(text.trimmed(), QString::fromLatin1(format));
        if (t.isValid())
            return t.toUTC();
    }
    return {};
}
