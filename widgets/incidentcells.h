#pragma once

#include <QDateTime>
#include <QStringList>

struct IncidentSummary;

// The history window's incident list: the cells of one incident's row, `now` being the
// time an open incident's duration runs to.
[[nodiscard]] QStringList incidentCells(const IncidentSummary &incident, const QDateTime &now);
// The 持续 cell: a closed incident's length; for one still open, the time since it began
// and since its longest wait began, which may be earlier than the first sample that saw it.
[[nodiscard]] QString incidentDuration(const IncidentSummary &incident, const QDateTime &now);
