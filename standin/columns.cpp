/*
 * Turns column types and row values into token bytes through a TokenWriter: writeColumnMetadata
 * describes the columns and the value writers emit each field as a length prefix then data, with a
 * null marker per type. parseColumnType maps SQL type names to a Column, and parseSqlDateTime and
 * currentSqlDateTime turn dates into days since 1900 plus 1/300-second ticks. writeJsonValue picks
 * the writer from the column type and converts the JSON value to it.
 */
#include "columns.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QUuid>

namespace standin {

namespace {

// Int and any type not listed take 4 bytes; Bit travels as a one-byte integer.
int intBytes(Column::Type type)
{
    switch (type) {
    case Column::TinyInt:
    case Column::Bit: return 1;
    case Column::SmallInt: return 2;
    case Column::BigInt: return 8;
    default: return 4;
    }
}

// A value of at most `chars` UTF-16 units, NULL for a null pointer; `padded` fills it
// with spaces to exactly `chars`.
void writeUnicodeValue(TokenWriter &w, const QString *value, int chars, bool padded)
{
    if (!value) {
        w.u16(0xFFFF);
        return;
    }
    // Text is cut to `chars` units: "abcdef" with 4 sends 8 bytes; padded "ab" with 4 sends "ab"
    // and two spaces.
    const int n = std::min<int>(int(value->size()), chars);
    const int length = padded ? chars : n;
    // The prefix counts bytes, two per unit; 0xFFFF is reserved for NULL.
    w.u16(uint16_t(length * 2));
    w.bytes(value->utf16(), std::size_t(n) * 2);
    for (int i = n; i < length; ++i)
        w.u16(0x0020);
}

} // namespace

bool parseSqlDateTime(const QString &text, SqlDateTime *out)
{
    // A date, a space or T, a time, and an optional fraction of one to three digits.
    static const QRegularExpression re(QStringLiteral(
        R"(^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,3}))?$)"));
    const QRegularExpressionMatch m = re.match(text);
    if (!m.hasMatch())
        return false;
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt());
    // QDate rejects dates such as February 30; years before 1753 are refused as well.
    if (!date.isValid() || !time.isValid() || date.year() < 1753)
        return false;
    QString fraction = m.captured(7);
    // The fraction is right-padded, so ".5" is 500 ms and ".05" is 50 ms.
    while (fraction.size() < 3)
        fraction += QLatin1Char('0');
    const qint64 ms = qint64(time.msecsSinceStartOfDay()) + fraction.toInt();
    out->days = int32_t(QDate(1900, 1, 1).daysTo(date));
    // Milliseconds become 1/300-second ticks, rounded: 1500 ms gives (450000 + 500) / 1000 = 450,
    // and 2 ms gives 1.
    out->ticks = uint32_t((ms * 300 + 500) / 1000);
    return true;
}

SqlDateTime currentSqlDateTime()
{
    const QDateTime now = QDateTime::currentDateTime();
    SqlDateTime t;
    t.days = int32_t(QDate(1900, 1, 1).daysTo(now.date()));
    // Uses local time with the same rounding as parseSqlDateTime.
    t.ticks = uint32_t((qint64(now.time().msecsSinceStartOfDay()) * 300 + 500) / 1000);
    return t;
}

bool parseColumnType(const QString &name, Column *out)
{
    // A word with an optional "(n)" or "(max)", in any case and with spaces around.
    static const QRegularExpression re(QStringLiteral(R"(^\s*(\w+)\s*(?:\(\s*(\d+|max)\s*\))?\s*$)"),
                                       QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = re.match(name);
    if (!m.hasMatch())
        return false;
    const QString base = m.captured(1).toLower();
    const QString size = m.captured(2).toLower();
    if (base == QLatin1String("int") || base == QLatin1String("smallint")
        || base == QLatin1String("bigint") || base == QLatin1String("tinyint")
        || base == QLatin1String("datetime")) {
        // A size on these types fails, as in "int(4)".
        if (!size.isEmpty())
            return false;
        out->type = base == QLatin1String("int")        ? Column::Int
                    : base == QLatin1String("smallint") ? Column::SmallInt
                    : base == QLatin1String("bigint")   ? Column::BigInt
                    : base == QLatin1String("tinyint")  ? Column::TinyInt
                                                        : Column::DateTime;
        return true;
    }
    if (base != QLatin1String("nvarchar") && base != QLatin1String("nchar"))
        return false;
    // "(max)" is allowed only for nvarchar; "nchar(max)" fails.
    if (size == QLatin1String("max")) {
        if (base != QLatin1String("nvarchar"))
            return false;
        out->type = Column::NVarCharMax;
        return true;
    }
    // No size means 1; sizes outside 1 to 4000, such as 4001, fail.
    const int length = size.isEmpty() ? 1 : size.toInt();
    if (length < 1 || length > 4000)
        return false;
    out->type = base == QLatin1String("nchar") ? Column::NChar : Column::NVarChar;
    out->length = length;
    return true;
}

// For each column: user type, flags, type byte with its size (and the five collation bytes for
// strings), then the name.
void writeColumnMetadata(TokenWriter &w, const std::vector<Column> &columns, const uint8_t collation[5])
{
    w.u8(TokenColMetadata);
    w.u16(uint16_t(columns.size()));
    for (const Column &c : columns) {
        w.u32(0);      // user type
        w.u16(0x0001); // nullable
        switch (c.type) {
        case Column::TinyInt:
        case Column::SmallInt:
        case Column::Int:
        case Column::BigInt:
            w.u8(TypeIntN);
            w.u8(uint8_t(intBytes(c.type)));
            break;
        case Column::DateTime:
            w.u8(TypeDateTimeN);
            w.u8(8);
            break;
        case Column::Bit:
            w.u8(TypeBitN);
            w.u8(1);
            break;
        case Column::UniqueIdentifier:
            w.u8(TypeGuid);
            w.u8(16);
            break;
        case Column::NVarChar:
        case Column::NChar:
            w.u8(c.type == Column::NChar ? TypeNChar : TypeNVarChar);
            // The maximum is given in bytes, twice the character count.
            w.u16(uint16_t(c.length * 2));
            w.bytes(collation, 5);
            break;
        case Column::NVarCharMax:
            w.u8(TypeNVarChar);
            // 0xFFFF here marks the max form, whose values are written by writeNVarCharMaxValue.
            w.u16(0xFFFF);
            w.bytes(collation, 5);
            break;
        }
        w.bVarchar(c.name);
    }
}

// Zero length is NULL; bytes go low first, so 258 in two bytes is 02 01, and larger values are cut
// to the width.
void writeIntValue(TokenWriter &w, int bytes, std::optional<int64_t> value)
{
    if (!value) {
        w.u8(0);
        return;
    }
    w.u8(uint8_t(bytes));
    const uint64_t v = uint64_t(*value);
    for (int i = 0; i < bytes; ++i)
        w.u8(uint8_t(v >> (8 * i)));
}

// Eight bytes, days then ticks.
void writeDateTimeValue(TokenWriter &w, std::optional<SqlDateTime> value)
{
    if (!value) {
        w.u8(0);
        return;
    }
    w.u8(8);
    w.u32(uint32_t(value->days));
    w.u32(value->ticks);
}

void writeNVarCharValue(TokenWriter &w, const QString *value, int maxChars)
{
    writeUnicodeValue(w, value, maxChars, false);
}

void writeNCharValue(TokenWriter &w, const QString *value, int chars)
{
    writeUnicodeValue(w, value, chars, true);
}

// A 64-bit total length, one chunk with its 32-bit length, then a zero chunk that ends the value;
// NULL is all ones and an empty string sends no chunk.
void writeNVarCharMaxValue(TokenWriter &w, const QString *value)
{
    if (!value) {
        w.u64(~uint64_t(0));
        return;
    }
    const uint32_t bytes = uint32_t(value->size()) * 2;
    w.u64(bytes);
    if (bytes > 0) {
        w.u32(bytes);
        w.bytes(value->utf16(), bytes);
    }
    w.u32(0);
}

void writeGuidValue(TokenWriter &w, const QString &text)
{
    const QUuid uuid(text);
    // Text that QUuid does not parse gives a null uuid and is written as NULL.
    if (uuid.isNull()) {
        w.u8(0);
        return;
    }
    // The first three groups little-endian, the last eight bytes as they stand.
    w.u8(16);
    w.u32(uuid.data1);
    w.u16(uuid.data2);
    w.u16(uuid.data3);
    w.bytes(uuid.data4, 8);
}

void writeJsonValue(TokenWriter &w, const Column &column, const QJsonValue &value)
{
    // A JSON null or a missing value is written as NULL whatever the column type.
    const bool null = value.isNull() || value.isUndefined();
    switch (column.type) {
    case Column::TinyInt:
    case Column::SmallInt:
    case Column::Int:
    case Column::BigInt:
    case Column::Bit:
        writeIntValue(w, intBytes(column.type),
                      null ? std::nullopt : std::optional<int64_t>(value.toVariant().toLongLong()));
        return;
    case Column::DateTime: {
        SqlDateTime t;
        // A datetime that does not parse is sent as NULL rather than failing.
        if (null || !parseSqlDateTime(value.toString(), &t))
            writeDateTimeValue(w, std::nullopt);
        else
            writeDateTimeValue(w, t);
        return;
    }
    default:
        break;
    }
    // Non-string values go through QVariant, so the number 42 is sent as "42".
    const QString text = value.isString() ? value.toString() : value.toVariant().toString();
    if (column.type == Column::NVarChar)
        writeNVarCharValue(w, null ? nullptr : &text, column.length);
    else if (column.type == Column::NChar)
        writeNCharValue(w, null ? nullptr : &text, column.length);
    else
        writeNVarCharMaxValue(w, null ? nullptr : &text);
}

} // namespace standin
