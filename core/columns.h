#pragma once

#include <QString>
#include <QVector>

// One column of the process list: the view column's object name, the result field it
// shows (also its header text) and its designed width in pixels at 96 dpi.
struct ListColumn
{
    const char *objectName;
    QString field;
    int width;
};

// The fifteen columns of the process list, left to right.
[[nodiscard]] const QVector<ListColumn> &processListColumns();
