#pragma once

#include "scenario.h"

#include <QJsonObject>
#include <QString>

#include <vector>

namespace standin {

// A scenario session's rows of the process table: its own (ecid 0), then one per entry
// of its "threads"; `path` names it in errors ("sessions[2]").
[[nodiscard]] std::vector<Session> readSession(const QJsonObject &o, const QString &path);

} // namespace standin
