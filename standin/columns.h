#pragma once

#include "tokens.h"

#include <QJsonValue>
#include <QString>

#include <optional>
#include <vector>

namespace standin {

// A result column with the wire type SQL Server would give it. Every column is sent
// as nullable. `length` is in characters for the text types.
struct Column
{
    enum Type { TinyInt, SmallInt, Int, BigInt, DateTime, NVarChar, NChar, NVarCharMax, Bit, UniqueIdentifier };
    QString name;
    Type type = Int;
    int length = 0;
};

// Days since 1900-01-01 and 1/300-second ticks since midnight, as DATETIME stores them.
struct SqlDateTime
{
    int32_t days = 0;
    uint32_t ticks = 0;
};

// Parses "YYYY-MM-DD HH:MM:SS[.mmm]" (also with a "T"); false when it is not one.
bool parseSqlDateTime(const QString &text, SqlDateTime *out);
[[nodiscard]] SqlDateTime currentSqlDateTime();

// Parses a scenario type name ("int", "smallint", "nvarchar(128)", "nchar(10)",
// "nvarchar(max)", "datetime", "bigint", "tinyint").
bool parseColumnType(const QString &name, Column *out);

void writeColumnMetadata(TokenWriter &w, const std::vector<Column> &columns, const uint8_t collation[5]);

void writeIntValue(TokenWriter &w, int bytes, std::optional<int64_t> value);
void writeDateTimeValue(TokenWriter &w, std::optional<SqlDateTime> value);
// NVARCHAR(n); a null pointer is NULL.
void writeNVarCharValue(TokenWriter &w, const QString *value, int maxChars);
// NCHAR(n): cut or padded with spaces to exactly n characters.
void writeNCharValue(TokenWriter &w, const QString *value, int chars);
void writeNVarCharMaxValue(TokenWriter &w, const QString *value);
// UNIQUEIDENTIFIER from its text form ("D5499C66-E398-45CA-BF7E-DC9C194B48CF"); NULL
// for an empty or malformed text.
void writeGuidValue(TokenWriter &w, const QString &text);
// A value from a scenario's JSON, written as `column` says.
void writeJsonValue(TokenWriter &w, const Column &column, const QJsonValue &value);

} // namespace standin
