#pragma once

#include "error.h"
#include "record.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVector>

class Connection;

// The result set `qry`: the first result of its statement that has columns, read
// whole into memory when it opens (a client-side static cursor). Values as RowData
// holds them; fixed-width text keeps its padding.
class ResultSet : public QObject
{
    Q_OBJECT
public:
    explicit ResultSet(Connection *connection, QObject *parent = nullptr);

    void setCommandText(const QString &sql) { m_commandText = sql; }
    [[nodiscard]] QString commandText() const { return m_commandText; }

    // Sends the statement and reads all rows of the first result with columns; later
    // results are read and dropped. "qry: CommandText does not return a result set"
    // when none has columns. On failure stays closed.
    [[nodiscard]] Outcome open();
    // As open(), keeping the server's informational messages in `notices`.
    [[nodiscard]] Outcome open(QVector<Error> *notices);
    // Sends the statement without expecting rows; the set stays closed.
    [[nodiscard]] Outcome execSQL();
    // A no-op when closed.
    void close();

    // Moves the rows out, leaving the set closed (without announcing it): for rows read
    // on another thread's connection.
    [[nodiscard]] RowData takeRows();
    // Shows `rows` in one step, as if the set had opened on them: the current record is
    // the first; announces opened().
    void showRows(RowData &&rows);

    // While disabled (calls nest), opening and closing emit nothing; enabling again
    // emits opened() or closed() once for the state the set is then in, if it opened or
    // closed meanwhile.
    void disableControls() { ++m_controlsDisabled; }
    void enableControls();

    [[nodiscard]] bool isOpen() const { return m_open; }
    [[nodiscard]] bool eof() const { return !m_open || m_rowCount == 0; }
    [[nodiscard]] int recordCount() const { return m_open ? m_rowCount : 0; }
    [[nodiscard]] int fieldCount() const { return m_fields.size(); }
    [[nodiscard]] const QVector<Field> &fields() const { return m_fields; }
    // -1 when the result has no field of that name (exact spelling).
    [[nodiscard]] int fieldIndex(const QString &name) const;

    [[nodiscard]] const QVariant &value(int row, int column) const
    { return m_cells[row * m_fields.size() + column]; }

    // The current record, 0-based; -1 when closed or empty.
    [[nodiscard]] int currentRow() const { return m_current; }
    void setCurrentRow(int row);

    // A named field of the current record as text: null reads as empty text; an
    // unknown name fails with "qry: Field '<name>' not found".
    [[nodiscard]] Outcome fieldAsText(const QString &name, QString *text) const;

    // The display text of a value: empty for null, datetimes as
    // "yyyy-MM-dd HH:mm:ss.zzz", numbers in C locale, text as it is.
    [[nodiscard]] static QString displayText(const QVariant &value);
    // Appends the display text of a null, integer or datetime value, which is ASCII,
    // to `out`; false (and nothing appended) for any other kind of value.
    static bool appendAsciiText(const QVariant &value, QByteArray *out);

    // The component name used in data-set errors.
    [[nodiscard]] QString name() const { return objectName(); }

signals:
    void opened();
    void closed();
    void currentRowChanged(int row);

private:
    void announce();

    Connection *m_connection;
    QString m_commandText;
    bool m_open = false;
    QVector<Field> m_fields;
    QVector<QVariant> m_cells;   // row-major
    int m_rowCount = 0;
    int m_current = -1;
    int m_controlsDisabled = 0;
    bool m_changedWhileDisabled = false;
};
