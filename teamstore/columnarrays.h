#pragma once

#include <QString>
#include <QVariant>
#include <QVector>

// Rows gathered as one PostgreSQL array literal per column, for statements of the form
// "insert ... select * from unnest(cast(? as T[]), ...)": a batch of any size is one
// statement with one bound value per column. Every value is an element of the array's
// input syntax, double-quoted with its backslashes and quotes escaped, a null QVariant
// the unquoted NULL; a QByteArray is bytea's hex form, a bool true or false. PostgreSQL's
// text holds neither U+0000 nor half a surrogate pair: U+0000 arrives as nulStandIn
// (U+2400 SYMBOL FOR NULL), a lone surrogate as U+FFFD.
class ColumnArrays
{
public:
    static constexpr QChar nulStandIn{0x2400};

    explicit ColumnArrays(int columns);

    // The next value, filling a row column by column.
    ColumnArrays &operator<<(const QVariant &value);
    [[nodiscard]] int rows() const { return m_rows; }
    [[nodiscard]] bool isEmpty() const { return m_rows == 0; }
    // One literal per column; the last row must be whole.
    [[nodiscard]] QVector<QVariant> values() const;

private:
    QVector<QString> m_columns;
    int m_next = 0;
    int m_rows = 0;
};
