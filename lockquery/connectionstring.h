#pragma once

#include <QPair>
#include <QString>
#include <QVector>
#include <optional>

using ConnectionPairs = QVector<QPair<QString, QString>>;

// Quotes a value so that it stays one pair whatever it holds (";", "=", quotes,
// braces, blanks at either end).
[[nodiscard]] QString quoteConnectionValue(const QString &value);

// The connection string of the lock query: Provider, Password, Persist Security Info,
// User ID, Initial Catalog, Data Source, in that order, the address as one quoted pair.
[[nodiscard]] QString buildConnectionString(const QString &user, const QString &password,
                                            const QString &address);

// Splits a connection string into its pairs, undoing the quoting above. Keys keep
// their spelling; nullopt when the text is malformed (an unterminated quote).
[[nodiscard]] std::optional<ConnectionPairs> parseConnectionString(const QString &text);

// The value of the last pair whose key matches case-insensitively, or a null QString.
[[nodiscard]] QString connectionValue(const ConnectionPairs &pairs, const QString &key);
