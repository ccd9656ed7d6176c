#include "dbsession.h"

#include <sybdb.h>

#include <QDate>
#include <cstring>
#include <mutex>

namespace {

// Messages and library errors seen during one call on this thread.
struct Collector
{
    QVector<Error> serverErrors;
    QVector<Error> libraryErrors;
};

thread_local Collector *t_collector = nullptr;

int onMessage(DBPROCESS *, DBINT number, int, int severity, char *text, char *, char *, int)
{
    // Severity 10 and below are informational (database and language changed, prints).
    if (t_collector && severity > 10)
        t_collector->serverErrors.append({QString(), QString::fromUtf8(text).trimmed(), int(number)});
    return 0;
}

int onError(DBPROCESS *, int, int number, int osError, char *text, char *osText)
{
    if (t_collector) {
        QString message = QString::fromUtf8(text).trimmed();
        if (osError != 0 && osText && *osText)
            message += QStringLiteral(" (%1)").arg(QString::fromUtf8(osText).trimmed());
        t_collector->libraryErrors.append({QString(), message, number});
    }
    // Ends the call that failed. On a time-out this also ends the connection, which
    // is the clean outcome for us: the next query opens a new one.
    return INT_CANCEL;
}

void initialiseLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // The server is always the one typed: no freetds.conf entry or TDS* variable
        // may redirect a name to another host or port.
        qputenv("FREETDSCONF", "/dev/null");
        for (const char *name : {"TDSHOST", "TDSPORT", "TDSQUERY", "DSQUERY", "TDSVER"})
            qunsetenv(name);
        dbinit();
        dberrhandle(onError);
        dbmsghandle(onMessage);
    });
}

// Installs a collector for the duration of one call.
class CallScope
{
public:
    CallScope() : m_previous(t_collector) { t_collector = &m_collector; }
    ~CallScope() { t_collector = m_previous; }

    // The error to show for a failed call: the server's own texts when it sent any,
    // otherwise the library's first error, otherwise `fallback`.
    [[nodiscard]] Error failure(const QString &fallback) const
    {
        if (!m_collector.serverErrors.isEmpty()) {
            Error error = m_collector.serverErrors.first();
            QStringList texts;
            for (const Error &e : m_collector.serverErrors)
                if (!texts.contains(e.message))
                    texts << e.message;
            error.message = texts.join(QLatin1Char('\n'));
            return error;
        }
        if (!m_collector.libraryErrors.isEmpty())
            return m_collector.libraryErrors.first();
        return {QString(), fallback, 0};
    }

private:
    Collector m_collector;
    Collector *m_previous;
};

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

QDateTime dateTimeOf(qint32 days, quint32 ticks)
{
    static const QDate epoch(1900, 1, 1);
    // Ticks are 1/300 s; rounding to milliseconds as the server does.
    const qint64 ms = (qint64(ticks) * 10 + 1) / 3;
    return QDateTime(epoch.addDays(days), QTime(0, 0)).addMSecs(ms);
}

QVariant valueOf(DBPROCESS *dbproc, int column, const Field &field)
{
    const BYTE *data = dbdata(dbproc, column);
    if (!data)
        return {};
    const DBINT length = dbdatlen(dbproc, column);
    switch (field.kind) {
    case Field::Text:
        return QString::fromUtf8(reinterpret_cast<const char *>(data), length);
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
        if (length == 4) {
            const QDateTime day = dateTimeOf(load<quint16>(data), 0);
            return day.addSecs(qint64(load<quint16>(data + 2)) * 60);
        }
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

DbSession::DbSession(void *dbproc, int queryTimeoutSeconds)
    : m_dbproc(dbproc), m_queryTimeoutSeconds(queryTimeoutSeconds)
{
}

DbSession::~DbSession()
{
    CallScope scope;
    dbclose(static_cast<DBPROCESS *>(m_dbproc));
}

std::unique_ptr<DbSession> DbSession::open(const LoginParams &params, Error *error)
{
    initialiseLibrary();
    CallScope scope;
    LOGINREC *login = dblogin();
    if (!login) {
        *error = scope.failure(QStringLiteral("Out of memory"));
        return nullptr;
    }
    DBSETLUSER(login, params.user.toUtf8().constData());
    DBSETLPWD(login, params.password.toUtf8().constData());
    DBSETLAPP(login, params.application.toUtf8().constData());
    DBSETLHOST(login, params.host.toUtf8().constData());
    DBSETLDBNAME(login, params.database.toUtf8().constData());
    DBSETLCHARSET(login, "UTF-8");
    DBSETLVERSION(login, DBVERSION_74);
    dbsetlogintime(params.loginTimeoutSeconds);
    dbsettime(params.queryTimeoutSeconds);

    DBPROCESS *dbproc = dbopen(login, params.serverName.toUtf8().constData());
    dbloginfree(login);
    if (!dbproc) {
        *error = scope.failure(QStringLiteral("Unable to connect"));
        return nullptr;
    }
    // As the Windows providers do at connect: without it the server cuts text and
    // (max) values, statements among them, to its 4 KB default.
    if (dbsetopt(dbproc, DBTEXTSIZE, "2147483647", 0) == FAIL) {
        *error = scope.failure(QStringLiteral("Unable to set the text size"));
        dbclose(dbproc);
        return nullptr;
    }
    return std::unique_ptr<DbSession>(new DbSession(dbproc, params.queryTimeoutSeconds));
}

bool DbSession::isAlive() const
{
    return !DBDEAD(static_cast<DBPROCESS *>(m_dbproc));
}

Outcome DbSession::run(const QString &sql, RowData *rows, bool *hasRows)
{
    auto *dbproc = static_cast<DBPROCESS *>(m_dbproc);
    CallScope scope;
    if (hasRows)
        *hasRows = false;
    dbsettime(m_queryTimeoutSeconds);
    if (dbcmd(dbproc, sql.toUtf8().constData()) == FAIL || dbsqlexec(dbproc) == FAIL) {
        const Error error = scope.failure(QStringLiteral("Query failed"));
        if (!DBDEAD(dbproc))
            dbcancel(dbproc);
        return error;
    }

    bool kept = false;
    std::optional<Error> failed;
    for (;;) {
        const RETCODE rc = dbresults(dbproc);
        if (rc == NO_MORE_RESULTS)
            break;
        if (rc == FAIL) {
            // One statement of the batch failed; later ones may still deliver rows.
            if (!failed)
                failed = scope.failure(QStringLiteral("Query failed"));
            if (DBDEAD(dbproc))
                break;
            continue;
        }
        const int columns = dbnumcols(dbproc);
        if (!rows || kept || columns == 0) {
            dbcanquery(dbproc);
            continue;
        }
        kept = true;
        rows->fields.resize(columns);
        for (int c = 0; c < columns; ++c) {
            Field &field = rows->fields[c];
            field.name = QString::fromUtf8(dbcolname(dbproc, c + 1));
            field.serverType = dbcoltype(dbproc, c + 1);
            field.kind = kindOf(field.serverType);
        }
        STATUS status;
        while ((status = dbnextrow(dbproc)) != NO_MORE_ROWS) {
            if (status == FAIL) {
                const Error error = scope.failure(QStringLiteral("Reading rows failed"));
                if (!DBDEAD(dbproc))
                    dbcancel(dbproc);
                return error;
            }
            if (status != REG_ROW)
                continue;   // compute rows carry nothing we show
            for (int c = 0; c < columns; ++c)
                rows->cells.append(valueOf(dbproc, c + 1, rows->fields[c]));
            ++rows->rowCount;
        }
    }
    if (DBDEAD(dbproc) && failed)
        return failed;
    if (hasRows)
        *hasRows = kept;
    // Without a rowset, a failed statement is the outcome; with one, the rows stand.
    if (!kept && failed)
        return failed;
    return std::nullopt;
}
