#include "dbsession.h"

#include "cancel.h"
#include "dblibcall.h"
#include "dblogin.h"
#include "sqltext.h"

#include <QRegularExpression>

#include <sybdb.h>

#include <QDate>
#include <cstring>
#include <utility>
#include <vector>

namespace {
Field::Kind kindOf(int type)
{
    switch (type) {
    case SYBINT1: case SYBINT2: case SYBINT4: case SYBINT8: case SYBINTN:
    case SYBBIT: case SYBBITN:
        return Field::Integer;
    case SYBFLT8: case SYBREAL: case SYBFLTN:
        return Field::Real;
    case SYBDATETIME: case SYBDATETIME4: case SYBDATETIMN:
        return Field::DateTime;
    case SYBCHAR: case SYBVARCHAR: case SYBTEXT: case SYBNTEXT: case SYBNVARCHAR:
        return Field::Text;
    default:
        return Field::Other;
    }
}

template<typename T>
T load(const BYTE *data)
{
    T value;
    std::memcpy(&value, data, sizeof value);
    return value;
}

// The server's wall-clock time, kept in UTC so that no local time zone (its daylight
// saving changes, its time-zone lookups) touches it.
QDateTime dateTimeOf(qint32 days, quint32 ticks)
{
    static const QDate epoch(1900, 1, 1);
    constexpr qint64 msPerDay = 24 * 3600 * 1000;
    // Ticks are 1/300 s; rounding to milliseconds as the server does.
    const qint64 ms = (qint64(ticks) * 10 + 1) / 3;
    return QDateTime(epoch.addDays(days + ms / msPerDay), QTime::fromMSecsSinceStartOfDay(int(ms % msPerDay)),
                     Qt::UTC);
}

// The last distinct short texts of one column. Servers repeat logins, hosts, programs
// and padded fixed-width values over thousands of sessions; equal cells then share one
// string instead of each holding a copy, and skip the decoding.
class TextCache
{
public:
    QString text(const BYTE *data, DBINT length)
    {
        const auto *bytes = reinterpret_cast<const char *>(data);
        if (length > maxLength)
            return QString::fromUtf8(bytes, length);
        for (Entry &e : m_entries)
            if (e.length == length && std::memcmp(e.bytes, bytes, std::size_t(length)) == 0)
                return e.text;
        Entry &e = m_entries[m_next++ % entries];
        e.length = length;
        std::memcpy(e.bytes, bytes, std::size_t(length));
        e.text = QString::fromUtf8(bytes, length);
        return e.text;
    }

private:
    static constexpr int maxLength = 512;
    static constexpr unsigned entries = 8;
    struct Entry
    {
        DBINT length = -1;
        char bytes[maxLength];
        QString text;
    };
    Entry m_entries[entries];
    unsigned m_next = 0;
};

QVariant valueOf(DBPROCESS *dbproc, int column, const Field &field, TextCache &cache)
{
    const BYTE *data = dbdata(dbproc, column);
    if (!data)
        return {};
    const DBINT length = dbdatlen(dbproc, column);
    switch (field.kind) {
    case Field::Text:
        return cache.text(data, length);
    case Field::Integer:
        switch (length) {
        case 1: return qint64(*data);
        case 2: return qint64(load<qint16>(data));
        case 4: return qint64(load<qint32>(data));
        case 8: return qint64(load<qint64>(data));
        }
        break;
    case Field::Real:
        if (length == 8)
            return load<double>(data);
        if (length == 4)
            return double(load<float>(data));
        break;
    case Field::DateTime:
        if (length == 8)
            return dateTimeOf(load<qint32>(data), load<quint32>(data + 4));
        if (length == 4)   // days and minutes
            return dateTimeOf(load<quint16>(data), quint32(load<quint16>(data + 2)) * 60 * 300);
        break;
    default:
        break;
    }
    // Anything else reads as the library's text form of it.
    QByteArray text(qMax(64, int(length) * 2 + 64), '\0');
    const DBINT written = dbconvert(dbproc, field.serverType, data, length, SYBCHAR,
                                    reinterpret_cast<BYTE *>(text.data()), text.size());
    if (written < 0)
        return {};
    text.truncate(written);
    return QString::fromUtf8(text).trimmed();
}

} // namespace

DbSession::DbSession(void *dbproc, int queryTimeoutSeconds, QString shownAddress)
    : m_dbproc(dbproc), m_queryTimeoutSeconds(queryTimeoutSeconds), m_shownAddress(std::move(shownAddress))
{
}

DbSession::~DbSession()
{
    CallScope scope;
    dbclose(static_cast<DBPROCESS *>(m_dbproc));
}

std::unique_ptr<DbSession> DbSession::open(const LoginParams &params, Error *error)
{
    void *dbproc = dbLogin(params, error);
    if (!dbproc)
        return nullptr;
    std::unique_ptr<DbSession> session(new DbSession(dbproc, params.settings.queryTimeoutSeconds, params.shownAddress));
    // As the Windows providers do at connect: without it the server cuts text and (max)
    // values, statements among them, to its 4 KB default. It travels with the first
    // batch rather than in a round trip of its own.
    session->m_pending = QStringLiteral("set textsize 2147483647;\n");
    return session;
}

bool DbSession::isAlive() const
{
    return !DBDEAD(static_cast<DBPROCESS *>(m_dbproc));
}

Outcome DbSession::run(const QString &sql, RowData *rows, bool *hasRows, QVector<Error> *notices)
{
    return send(sql, rows, hasRows, nullptr, notices);
}

Outcome DbSession::runAll(const QString &sql, QVector<RowData> *results)
{
    results->clear();
    return send(sql, nullptr, nullptr, results, nullptr);
}

QString DbSession::preamble(const QString &sql)
{
    if (m_pending.isEmpty())
        return QString();
    static const QRegularExpression mustComeFirst(QStringLiteral(R"(^\s*create\b)"),
                                                  QRegularExpression::CaseInsensitiveOption);
    if (!mustComeFirst.match(sql).hasMatch())
        return std::exchange(m_pending, QString());
    // CREATE PROCEDURE must be the first statement of its batch: the preamble goes alone.
    auto *dbproc = static_cast<DBPROCESS *>(m_dbproc);
    const QString text = std::exchange(m_pending, QString());
    CallScope scope;
    if (dbcmd(dbproc, text.toUtf8().constData()) == SUCCEED && dbsqlexec(dbproc) == SUCCEED)
        while (dbresults(dbproc) == SUCCEED)
            dbcanquery(dbproc);
    return QString();
}

Outcome DbSession::send(const QString &sql, RowData *rows, bool *hasRows, QVector<RowData> *all,
                        QVector<Error> *notices)
{
    auto *dbproc = static_cast<DBPROCESS *>(m_dbproc);
    // A stop requested before the batch (during the login, say) sends nothing.
    if (const CancelSignal *cancel = CancelSignal::current(); cancel && cancel->isRequested())
        return Error{QString(), QStringLiteral("查询已取消"), UserCancelled};
    const QString text = preamble(sql) + sql;
    const Outcome outcome = receive(text, rows, hasRows, all, notices);
    if (outcome && !DBDEAD(dbproc) && !m_pending.contains(Sql::defaultOptions()))
        m_pending += Sql::defaultOptions();
    return outcome;
}

Outcome DbSession::receive(const QString &sql, RowData *rows, bool *hasRows, QVector<RowData> *all,
                           QVector<Error> *notices)
{
    auto *dbproc = static_cast<DBPROCESS *>(m_dbproc);
    const CancelSignal::Interruptible interruptible;
    CallScope scope;
    scope.cancelOnTimeout();
    scope.keepNotices(notices);
    if (hasRows)
        *hasRows = false;
    dbsettime(m_queryTimeoutSeconds);
    if (dbcmd(dbproc, sql.toUtf8().constData()) == FAIL || dbsqlexec(dbproc) == FAIL) {
        const Error error = scope.failure(QStringLiteral("Query failed"), m_shownAddress);
        if (!DBDEAD(dbproc))
            dbcancel(dbproc);
        return error;
    }

    bool kept = false;
    int errorsBeforeRows = 0;
    std::optional<Error> failed;
    for (;;) {
        const RETCODE rc = dbresults(dbproc);
        if (rc == NO_MORE_RESULTS)
            break;
        if (rc == FAIL) {
            // One statement of the batch failed; later ones may still deliver rows.
            if (!failed)
                failed = scope.failure(QStringLiteral("Query failed"), m_shownAddress);
            if (DBDEAD(dbproc))
                break;
            continue;
        }
        const int columns = dbnumcols(dbproc);
        if (all && columns > 0) {
            all->append(RowData());
            rows = &all->last();
            kept = false;
        }
        if (!rows || kept || columns == 0) {
            dbcanquery(dbproc);
            continue;
        }
        kept = true;
        errorsBeforeRows = scope.serverErrorCount();
        rows->fields.resize(columns);
        for (int c = 0; c < columns; ++c) {
            Field &field = rows->fields[c];
            field.name = QString::fromUtf8(dbcolname(dbproc, c + 1));
            field.serverType = dbcoltype(dbproc, c + 1);
            field.kind = kindOf(field.serverType);
        }
        std::vector<TextCache> caches(static_cast<std::size_t>(columns));
        STATUS status;
        while ((status = dbnextrow(dbproc)) != NO_MORE_ROWS) {
            if (status == FAIL) {
                const Error error = scope.failure(DBDEAD(dbproc)
                                                      ? QStringLiteral("The connection to the server was lost while reading rows")
                                                      : QStringLiteral("Reading rows failed"),
                                                  m_shownAddress);
                if (!DBDEAD(dbproc))
                    dbcancel(dbproc);
                return error;
            }
            if (status != REG_ROW)
                continue;   // compute rows carry nothing we show
            for (int c = 0; c < columns; ++c)
                rows->cells.append(valueOf(dbproc, c + 1, rows->fields[c], caches[std::size_t(c)]));
            ++rows->rowCount;
        }
    }
    if (DBDEAD(dbproc) && failed)
        return failed;
    if (all)
        return failed ? failed : (scope.serverErrorCount() > 0 ? Outcome(scope.failureFrom(0, QStringLiteral("Query failed"))) : std::nullopt);
    // A server error during or after the kept rows means their statement failed part
    // way: the rows are incomplete and must not be shown as the answer.
    if (kept && scope.serverErrorCount() > errorsBeforeRows) {
        *rows = RowData();
        return scope.failureFrom(errorsBeforeRows, QStringLiteral("Query failed"));
    }
    if (hasRows)
        *hasRows = kept;
    // Without a rowset, a failed statement is the outcome; with one, the rows stand.
    if (!kept && failed)
        return failed;
    return std::nullopt;
}
