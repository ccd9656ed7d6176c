/*
 * Turns error values into the texts the user sees: the error box title from the executable's path,
 * and the message with a full stop, prefixed by its component when one is set.
 */
#include "error.h"

#include <QFileInfo>

QString applicationTitle(const QString &executablePath)
{
    QString name = QFileInfo(executablePath).fileName();
    const int dot = name.indexOf(QLatin1Char('.'));
    if (dot >= 0)
        name.truncate(dot);
    // "C:/bin/LOCKQUERY.EXE" becomes "LOCKQUERY" above, then "Lockquery" here.
    if (name.size() > 1)
        name = name.left(1) + name.mid(1).toLower();
    return name;
}

QString punctuated(const QString &message)
{
    if (!message.isEmpty() && message.back() > QLatin1Char('.'))
        return message + QLatin1Char('.');
    return message;
}

QString errorText(const Error &error)
{
    if (error.component.isEmpty())
        return punctuated(error.message);
    return punctuated(error.component + QStringLiteral(": ") + error.message);
}
