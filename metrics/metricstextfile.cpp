/*
 * Writes through QSaveFile and returns "path: error" from whichever step fails (open, write or
 * commit). A short write cancels the save, so commit never runs and the old file stays.
 */
#include "metricstextfile.h"

#include <QSaveFile>

QString writeMetricsTextfile(const QString &path, const QByteArray &text)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QStringLiteral("%1: %2").arg(path, file.errorString());
    if (file.write(text) != text.size()) {
        const QString error = file.errorString();
        file.cancelWriting();
        return QStringLiteral("%1: %2").arg(path, error);
    }
    if (!file.commit())
        return QStringLiteral("%1: %2").arg(path, file.errorString());
    return {};
}
