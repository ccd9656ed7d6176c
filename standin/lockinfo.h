#pragma once

#include "columns.h"
#include "scenario.h"
#include "tokens.h"

#include <QString>

#include <vector>

namespace standin {

// The name under which the tool creates the lock-information procedure.
inline constexpr char lockInfoProcedure[] = "p_lockinfo";

struct LockInfoRow
{
    enum Flag { Head, Victim, Normal };
    int id = 0;
    Flag flag = Normal;
    const Session *session = nullptr;
};

// The lock-information procedure's rows in result order (by spid): heads and victims
// numbered head-then-victims, or every row when nothing blocks and `showIfNoLock`. Rows
// are thread rows, so a parallel session can be listed several times, as head and victim.
[[nodiscard]] std::vector<LockInfoRow> computeLockInfo(const std::vector<const Session *> &table, bool showIfNoLock);

// Writes the procedure's result set: its 19 columns (spids as smallint unless one of
// `rows` needs int), then one ROW token per row. Holds references to its arguments.
class LockInfoWriter
{
public:
    LockInfoWriter(const std::vector<LockInfoRow> &rows, const Procedure &procedure, const Scenario &scenario);

    void writeColumns(TokenWriter &w) const;
    void writeRow(TokenWriter &w, const LockInfoRow &row) const;

private:
    const Procedure &m_procedure;
    const Scenario &m_scenario;
    Column::Type m_spidType = Column::SmallInt;
    QString m_flags[3];
};

} // namespace standin
