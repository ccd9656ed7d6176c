#pragma once

#include <QString>
#include <QStringList>

// Every statement the tool sends, and the result columns it reads by name.
namespace Sql {

[[nodiscard]] QString existenceQuery();
[[nodiscard]] QString runStatement();

// The creation script as shipped (the text that fills the script box).
[[nodiscard]] QString creationScript();

// The creation statement for a script box's text: each line followed by CR LF.
[[nodiscard]] QString creationStatement(const QString &scriptBoxText);

// The 19 columns of the procedure's result, in result order.
[[nodiscard]] const QStringList &resultColumns();
// The column that holds the last statement text of a session.
[[nodiscard]] QString statementColumn();

} // namespace Sql
