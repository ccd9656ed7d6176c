#pragma once

#include <QString>
#include <QStringList>

// Every statement the tool sends, and the result columns it reads by name.
namespace Sql {

[[nodiscard]] QString existenceQuery();
[[nodiscard]] QString runStatement();

// The login's right to see every session, and the caller's own spid: one row, two
// unnamed columns (int 1 or 0, smallint).
[[nodiscard]] QString sessionRightsQuery();
// Every thread's wait from the server's process table; columns as waitsColumns() names.
[[nodiscard]] QString waitsQuery();
// spid, ecid, login_time, waittime, lastwaittype, waitresource, last_batch.
[[nodiscard]] const QStringList &waitsColumns();

// The creation script as shipped (the text that fills the script box).
[[nodiscard]] QString creationScript();

// The creation statement for a script box's text: each line followed by CR LF.
[[nodiscard]] QString creationStatement(const QString &scriptBoxText);

// The 19 columns of the procedure's result, in result order.
[[nodiscard]] const QStringList &resultColumns();
// The column that holds the last statement text of a session.
[[nodiscard]] QString statementColumn();

} // namespace Sql
