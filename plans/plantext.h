#pragma once

#include "planmarks.h"
#include "showplan.h"

#include <QJsonObject>

// A plan as the command line prints it, each text from the server through oneLine(): each statement, then its operators indented as
// they nest, each line "★ " where it touches a target's index, "☆ " where it touches the
// table through another index, two blanks otherwise.
[[nodiscard]] QString planText(const Plan &plan, const QVector<PlanMark> &marks);
// The plan's statements and operators with their marks ("index", "table" or null).
[[nodiscard]] QJsonObject planJson(const Plan &plan, const QVector<PlanMark> &marks);
// "ERP.dbo.订单 (PK_订单)"
[[nodiscard]] QString targetText(const PlanTarget &target);
