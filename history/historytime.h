#pragma once

#include <QDateTime>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>

// How the history file stores times (the client's clock as UTC milliseconds, the
// server's wall-clock login times as text), and the small SQL helpers its parts share.
namespace historytime {

inline const QString serverTimeFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz");

inline QString serverTimeText(const QDateTime &t)
{
    return t.isValid() ? t.toString(serverTimeFormat) : QString();
}

inline QDateTime serverTimeFrom(const QString &text)
{
    if (text.isEmpty())
        return {};
    QDateTime t = QDateTime::fromString(text, serverTimeFormat);
    t.setTimeSpec(Qt::UTC);
    return t;
}

inline qint64 ms(const QDateTime &t)
{
    return t.toMSecsSinceEpoch();
}

inline QDateTime fromMs(qint64 v)
{
    return QDateTime::fromMSecsSinceEpoch(v, Qt::UTC);
}

inline QString sqlError(const QSqlQuery &q)
{
    return q.lastError().text();
}

// Runs one statement on `db`; false with the driver's text in `error` (when given).
inline bool execText(QSqlDatabase db, const QString &sql, QString *error)
{
    QSqlQuery q(db);
    if (q.exec(sql))
        return true;
    if (error)
        *error = sqlError(q);
    return false;
}

} // namespace historytime
