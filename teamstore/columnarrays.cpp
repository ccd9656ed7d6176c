/*
 * Builds one PostgreSQL array literal per column. operator<< appends each value to the current
 * column and moves to the next, and a row is counted when the last column is filled. values()
 * closes every column with a brace. Text values go through appendQuoted, which escapes them and
 * replaces characters PostgreSQL text cannot hold.
 */
#include "columnarrays.h"

#include <QDateTime>

namespace {

// Wraps text in double quotes and puts a backslash before each quote or backslash, so a"b becomes
// "a\"b".
void appendQuoted(QString *out, const QString &text)
{
    out->append(QLatin1Char('"'));
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == QLatin1Char('"') || c == QLatin1Char('\\'))
            out->append(QLatin1Char('\\'));
        if (c.isNull()) {
            out->append(ColumnArrays::nulStandIn);
        } else if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            out->append(c);
            out->append(text[++i]);
        } else if (c.isSurrogate()) {
            out->append(QChar::ReplacementCharacter);
        } else {
            out->append(c);
        }
    }
    out->append(QLatin1Char('"'));
}

} // namespace

// Every column begins as an opening brace.
ColumnArrays::ColumnArrays(int columns) : m_columns(columns, QStringLiteral("{")) {}

ColumnArrays &ColumnArrays::operator<<(const QVariant &value)
{
    QString &column = m_columns[m_next];
    // A comma goes before every element except those of the first row.
    if (m_rows > 0)
        column.append(QLatin1Char(','));
    if (value.isNull()) {
        column.append(QLatin1String("NULL"));
    } else {
        switch (value.typeId()) {
        case QMetaType::Bool:
            column.append(value.toBool() ? QLatin1String("true") : QLatin1String("false"));
            break;
        case QMetaType::QByteArray:
            // bytea's hex input, its backslash escaped for the array.
            column.append(QLatin1String("\"\\\\x"));
            column.append(QLatin1String(value.toByteArray().toHex()));
            column.append(QLatin1Char('"'));
            break;
        // Numbers are written unquoted through toString().
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Double:
            column.append(value.toString());
            break;
        default:
            appendQuoted(&column, value.toString());
        }
    }
    // After the last column, m_next wraps to 0 and a row is counted. With 3 columns, the third
    // value completes row 1.
    if (++m_next == m_columns.size()) {
        m_next = 0;
        ++m_rows;
    }
    return *this;
}

QVector<QVariant> ColumnArrays::values() const
{
    // A partly filled row would leave the columns with different lengths.
    Q_ASSERT(m_next == 0);
    QVector<QVariant> out;
    out.reserve(m_columns.size());
    for (const QString &column : m_columns)
        out << QVariant(column + QLatin1Char('}'));
    return out;
}
