#pragma once

#include <QString>
#include <QVariant>
#include <QVector>

// One column of a result as the server described it.
struct Field
{
    enum Kind { Integer, Real, DateTime, Text, Other };
    QString name;
    Kind kind = Other;
    int serverType = 0;   // db-lib type code
};

// The rows of one result, row-major: null QVariants, qint64, double, QDateTime (UTC
// spec, the server's wall-clock time) or QString (fixed-width text as sent).
struct RowData
{
    QVector<Field> fields;
    QVector<QVariant> cells;
    int rowCount = 0;
};
