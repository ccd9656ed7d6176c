#pragma once

#include <QSqlDatabase>
#include <QString>

// The conversions of older files' rows, run inside the schema's steps.
namespace historyschema {

// Version 3: statements compressed (qCompress) and found by the SHA-256 of their UTF-8 text.
bool compressStatements(QSqlDatabase db, QString *error);
// Version 4: the texts stored once and each incident's sessions, statements and chain in
// tables of their own.
bool convertToChains(QSqlDatabase db, QString *error);

} // namespace historyschema
