#pragma once

#include <QString>

// The SQL that prepares a team's database for its history: the writers' and the readers'
// roles (made when missing), the schema morvane owned by the writers, the readers' right
// to read what they make. Both names are quoted as identifiers and as literals; a name
// that is empty, holds a control character or "$" is refused (empty result, `error`).
[[nodiscard]] QString teamSetupSql(const QString &writer, const QString &reader, QString *error);
