#pragma once

#include "error.h"

#include <QString>

class Connection;
class ResultSet;

// The six steps behind the query button: close `cn`; give it `address`; open it; look for the procedure; create it from `scriptBoxText` when it is
// missing; run it and leave its rows open in `qry`. On Azure SQL Database (engine edition
// 5) the procedure cannot exist: the direct read takes the last three steps' place and
// leaves the same nineteen columns in `qry`. The first failing step ends the
// run and leaves `cn` and `qry` as that step left them. `qry` announces only the
// state the run ends in (see ResultSet::disableControls()).
[[nodiscard]] Outcome runLockQuery(Connection &cn, ResultSet &qry, const QString &address,
                                   const QString &scriptBoxText);
