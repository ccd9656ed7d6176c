#include "resultset.h"

#include "connection.h"
#include "dbsession.h"

#include <charconv>

ResultSet::ResultSet(Connection *connection, QObject *parent)
    : QObject(parent), m_connection(connection)
{
    setObjectName(QStringLiteral("qry"));
}

Outcome ResultSet::open()
{
    return open(nullptr);
}

Outcome ResultSet::open(QVector<Error> *notices)
{
    close();
    DbSession *session = m_connection ? m_connection->session() : nullptr;
    if (!session)
        return Error{objectName(), QStringLiteral("Operation is not allowed when the object is closed"), 0};

    RowData data;
    bool hasRows = false;
    const Outcome outcome = session->run(m_commandText, &data, &hasRows, notices);
    if (!session->isAlive())
        m_connection->close();
    if (outcome)
        return outcome;
    if (!hasRows)
        return Error{objectName(), QStringLiteral("CommandText does not return a result set"), 0};

    showRows(std::move(data));
    return std::nullopt;
}

Outcome ResultSet::execSQL()
{
    close();
    if (!m_connection || !m_connection->session())
        return Error{objectName(), QStringLiteral("Operation is not allowed when the object is closed"), 0};
    return m_connection->execute(m_commandText);
}

void ResultSet::close()
{
    if (!m_open)
        return;
    m_open = false;
    m_fields.clear();
    m_cells.clear();
    m_cells.squeeze();
    m_rowCount = 0;
    m_current = -1;
    announce();
}

RowData ResultSet::takeRows()
{
    RowData rows;
    if (!m_open)
        return rows;
    rows.fields = std::move(m_fields);
    rows.cells = std::move(m_cells);
    rows.rowCount = m_rowCount;
    m_fields.clear();
    m_cells.clear();
    m_rowCount = 0;
    m_current = -1;
    m_open = false;
    return rows;
}

void ResultSet::showRows(RowData &&rows)
{
    m_fields = std::move(rows.fields);
    m_cells = std::move(rows.cells);
    m_rowCount = rows.rowCount;
    m_open = true;
    m_current = m_rowCount > 0 ? 0 : -1;
    announce();
}

void ResultSet::announce()
{
    if (m_controlsDisabled > 0) {
        m_changedWhileDisabled = true;
        return;
    }
    if (m_open)
        emit opened();
    else
        emit closed();
}

void ResultSet::enableControls()
{
    if (m_controlsDisabled == 0 || --m_controlsDisabled > 0 || !m_changedWhileDisabled)
        return;
    m_changedWhileDisabled = false;
    announce();
}

int ResultSet::fieldIndex(const QString &name) const
{
    for (int i = 0; i < m_fields.size(); ++i)
        if (m_fields.at(i).name == name)
            return i;
    return -1;
}

void ResultSet::setCurrentRow(int row)
{
    if (!m_open || row < 0 || row >= m_rowCount || row == m_current)
        return;
    m_current = row;
    emit currentRowChanged(row);
}

Outcome ResultSet::fieldAsText(const QString &name, QString *text) const
{
    const int column = fieldIndex(name);
    if (column < 0)
        return Error{objectName(), QStringLiteral("Field '%1' not found").arg(name), 0};
    *text = (m_open && m_current >= 0) ? displayText(value(m_current, column)) : QString();
    return std::nullopt;
}

namespace {

void putDigits(char *at, int value, int width)
{
    for (int i = width - 1; i >= 0; --i, value /= 10)
        at[i] = char('0' + value % 10);
}

// `dt` as "yyyy-MM-dd HH:mm:ss.zzz" into `text` (24 bytes); 0 when it has no such form.
int formatDateTime(const QDateTime &dt, char *text)
{
    if (!dt.isValid())
        return 0;
    const QDate d = dt.date();
    const QTime t = dt.time();
    if (d.year() < 0 || d.year() > 9999)
        return 0;
    putDigits(text, d.year(), 4);
    text[4] = '-';
    putDigits(text + 5, d.month(), 2);
    text[7] = '-';
    putDigits(text + 8, d.day(), 2);
    text[10] = ' ';
    putDigits(text + 11, t.hour(), 2);
    text[13] = ':';
    putDigits(text + 14, t.minute(), 2);
    text[16] = ':';
    putDigits(text + 17, t.second(), 2);
    text[19] = '.';
    putDigits(text + 20, t.msec(), 3);
    return 23;
}

} // namespace

QString ResultSet::displayText(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::UnknownType:
        return {};
    case QMetaType::QString:
        return value.toString();
    case QMetaType::QDateTime: {
        const QDateTime &dt = *static_cast<const QDateTime *>(value.constData());
        char text[24];
        const int n = formatDateTime(dt, text);
        if (n == 0 && dt.isValid())
            return dt.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
        return QString::fromLatin1(text, n);
    }
    case QMetaType::Double:
        return QString::number(value.toDouble(), 'g', 15);
    default:
        return value.toString();
    }
}

bool ResultSet::appendAsciiText(const QVariant &value, QByteArray *out)
{
    char text[24];
    int n = 0;
    switch (value.typeId()) {
    case QMetaType::UnknownType:
        return true;
    case QMetaType::LongLong:
        n = int(std::to_chars(text, text + sizeof text, *static_cast<const qint64 *>(value.constData())).ptr - text);
        break;
    case QMetaType::QDateTime:
        n = formatDateTime(*static_cast<const QDateTime *>(value.constData()), text);
        if (n == 0)
            return false;
        break;
    default:
        return false;
    }
    out->append(text, n);
    return true;
}
