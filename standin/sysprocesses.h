#pragma once

#include "columns.h"
#include "scenario.h"
#include "tokens.h"

#include <QString>

#include <optional>
#include <vector>

namespace standin {

// Gives `s` the wait a scenario leaves out: a session blocked by another waits on a
// lock (on a latch for -4), a worker blocked by its own session on the exchange, any
// other session on nothing. `type`, `resource`, `time`: which of the three to fill.
void fillWait(Session *s, bool type, bool resource, bool time);

// The columns of master..sysprocesses that the stand-in models, with the server's types.
class ProcessColumns
{
public:
    // The column named `name` (compared as `caseSensitive` says), or none.
    [[nodiscard]] static std::optional<int> find(const QString &name, bool caseSensitive);
    // `wideSpids`: spid and blocked as int, for generated tables past the smallint range.
    explicit ProcessColumns(bool wideSpids) : m_wideSpids(wideSpids) {}
    // Its type, named as the select list spelt it.
    [[nodiscard]] Column column(int index, const QString &spelt) const;
    void writeValue(TokenWriter &w, const Session &s, int index) const;

private:
    bool m_wideSpids;
};

} // namespace standin
