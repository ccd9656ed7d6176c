#pragma once

#include <QSqlDatabase>
#include <QString>

namespace historyschema {

// The schema's version, kept in PRAGMA user_version.
constexpr int version = 8;

// Brings the file of `db` up to `version` in one transaction; refused when the file is newer.
bool migrate(QSqlDatabase db, QString *error);

} // namespace historyschema
