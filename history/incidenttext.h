#pragma once

#include "incidenttracker.h"

#include <QJsonObject>
#include <QString>

// What an alert, a printed line or a notification carries of one statement, in
// characters; the history keeps the whole text.
inline constexpr int carriedStatementChars = 4000;
// `text` cut to carriedStatementChars, saying how long it was when cut.
[[nodiscard]] QString carriedStatement(const QString &text);

// "#12", or "（未记入历史）" for an incident the history could not store (no number yet).
[[nodiscard]] QString incidentNumber(const Incident &incident);
// The line --record prints when an incident opens or closes.
[[nodiscard]] QString incidentLine(const IncidentTracker::Event &event);
// An incident as JSON: what --history --incident --json prints (whole statements) and an
// alert command reads on stdin (`carried`: statements cut to carriedStatementChars).
[[nodiscard]] QJsonObject incidentJson(const Incident &incident, bool carried = false);
// A time of the client's clock as shown: local time, "yyyy-MM-dd HH:mm:ss".
[[nodiscard]] QString shownTime(const QDateTime &utc);

struct IncidentSummary;
struct RankingRow;

// The columns of an incident list in TSV (--history --tsv, the window's export).
[[nodiscard]] QStringList incidentTsvHeader();
[[nodiscard]] QStringList incidentTsvFields(const IncidentSummary &incident);
[[nodiscard]] QJsonObject summaryJson(const IncidentSummary &incident);
// The list as an aligned table, one line per incident.
[[nodiscard]] QString incidentTable(const QVector<IncidentSummary> &incidents);
// The chain as recorded at the incident's peak: one block per head, its victims
// indented below, each line the session, login, host, program, wait and statement.
[[nodiscard]] QString incidentTree(const Incident &incident);
// The ranking as an aligned table under a header naming the grouping.
[[nodiscard]] QString rankingTable(const QVector<RankingRow> &rows, const QString &grouping);
