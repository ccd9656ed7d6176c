#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

class QIODevice;
class ResultSet;

// Text forms of an open result set for the command line.

// The process list's fifteen columns as an aligned table, one line per row, the
// statement on one line and every line cut with "…" at `width` display cells (no cut
// when width <= 0). Padding of fixed-width text is dropped.
[[nodiscard]] QString formatTable(const ResultSet &qry, int width);

// Where TSV goes. A file or a pipe gets every byte of a value; a terminal gets the other
// control characters (C0, DEL and C1) written \xHH, so that a value cannot drive it.
enum class TsvTarget { File, Terminal };

// Every column in result order, header row first, tab-separated, one line per row:
// null as empty; tab, newline, CR and backslash written as \t \n \r \\.
void writeTsv(const ResultSet &qry, QIODevice *out, TsvTarget target = TsvTarget::File);

// The header line and the lines of the result rows `rows`, exactly as writeTsv() writes
// them: what a copy of rows from the list puts on the clipboard.
[[nodiscard]] QString tsvText(const ResultSet &qry, const QVector<int> &rows);

// `fields` as one TSV line with writeTsv()'s escapes, ending in a newline, UTF-8.
[[nodiscard]] QByteArray tsvLine(const QStringList &fields, TsvTarget target = TsvTarget::File);

// Display cells a text takes in a terminal: two for East Asian wide characters.
[[nodiscard]] int displayWidth(const QString &text);

// The text on one line: control characters (C0, DEL, C1) and runs of blanks become one
// space, padding is dropped. Every text from a server that reaches a terminal outside
// TSV goes through it (TSV to a terminal writes the same characters \xHH), so that no
// value can send the terminal a command or break a line.
[[nodiscard]] QString oneLine(const QString &text);
// A message for standard error (an error text of the server's or the client library's):
// its line breaks kept, each line through oneLine(), so that it sends the terminal nothing
// but text.
[[nodiscard]] QString terminalLines(const QString &text);

// `text` cut to at most `cells` display cells, ending in "…" when cut.
[[nodiscard]] QString cutToWidth(const QString &text, int cells);
