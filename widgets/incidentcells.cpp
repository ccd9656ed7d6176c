#include "incidentcells.h"

#include "blockingforest.h"
#include "historysource.h"
#include "incidenttext.h"

QString incidentDuration(const IncidentSummary &in, const QDateTime &now)
{
    QString text;
    if (in.open) {
        text = QStringLiteral("进行中，已 %1").arg(readableWait(std::max<qint64>(0, in.first.msecsTo(now))));
        if (in.peakWaitMs > 0) {
            const QDateTime waitBegan = in.last.addMSecs(-in.peakWaitMs);
            text += QStringLiteral("（最长等待已 %1）").arg(readableWait(std::max<qint64>(0, waitBegan.msecsTo(now))));
        }
    } else {
        text = readableWait(in.durationMs());
        if (in.endUnknown)
            text += QStringLiteral("（结束未知）");
    }
    if (in.quietHours)
        text += QStringLiteral("（静默）");
    return text;
}

QStringList incidentCells(const IncidentSummary &in, const QDateTime &now)
{
    return {QString::number(in.id), shownTime(in.first), incidentDuration(in, now), in.headLogin, in.headHost,
            in.headProgram, QString::number(in.peakBlocked), readableWait(in.peakWaitMs),
            in.object.isEmpty() ? QStringLiteral("-") : in.object};
}
