#include "dbsession.h"

#include "cancel.h"
#include "clientconfig.h"
#include "clientmessage.h"
#include "sqltext.h"

#include <QRegularExpression>

#include <sybdb.h>

#include <QDate>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace {

// Messages and library errors seen during one call on this thread.
struct Collector
{
    QVector<Error> serverErrors;
    QVector<Error> libraryErrors;
    QVector<int> libraryOsErrors;   // beside libraryErrors
    QVector<Error> *notices = nullptr; // informational messages, when asked for
    // Set while a batch runs: its first time-out asks the library to send a cancel
    // and keep the connection; a second one (the cancel is not answered) ends it.
    bool cancelOnTimeout = false;
    int timeouts = 0;
};

thread_local Collector *t_collector = nullptr;

int onMessage(DBPROCESS *, DBINT number, int, int severity, char *text, char *, char *, int)
{
    // Severity 10 and below are informational (database and language changed, prints).
    if (t_collector && severity > 10)
        t_collector->serverErrors.append({QString(), QString::fromUtf8(text).trimmed(), int(number)});
    else if (t_collector && t_collector->notices)
        t_collector->notices->append({QString(), QString::fromUtf8(text).trimmed(), int(number)});
    return 0;
}

int onError(DBPROCESS *, int, int number, int osError, char *text, char *osText)
{
    if (t_collector) {
        QString message = QString::fromUtf8(text).trimmed();
        if (osError != 0 && osText && *osText)
            message += QStringLiteral(" (%1)").arg(QString::fromUtf8(osText).trimmed());
        t_collector->libraryErrors.append({QString(), message, number});
        t_collector->libraryOsErrors.append(osError);
        if (number == SYBETIME && t_collector->cancelOnTimeout && t_collector->timeouts++ == 0)
            return INT_TIMEOUT;
    }
    // Ends the call that failed; a time-out past the first of a batch (or during the
    // login) also ends the connection, and the next query opens a new one.
    return INT_CANCEL;
}

// db-lib asks these while it waits on the socket: about once a second, and at once when
// a CancelSignal wakes the thread. The first interrupt of a request makes the wait end as
// a time-out, which the error handler answers by sending the cancel (keeping the
// connection); past the acknowledge time a second one ends the connection.
int checkInterrupt(void *)
{
    const CancelSignal *cancel = CancelSignal::current();
    return cancel && cancel->isRequested();
}

int handleInterrupt(void *)
{
    CancelSignal *cancel = CancelSignal::current();
    if (!cancel)
        return INT_CONTINUE;
    if (!cancel->attentionSent) {
        cancel->attentionSent = true;
        return INT_CANCEL;
    }
    if (cancel->msSinceRequest() < CancelSignal::AcknowledgeMs)
        return INT_CONTINUE;
    cancel->dropped = true;
    return INT_CANCEL;
}

void initialiseLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Normally done already, before any thread started.
        ClientConfiguration::prepareProcess();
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
    void cancelOnTimeout() { m_collector.cancelOnTimeout = true; }
    void keepNotices(QVector<Error> *notices) { m_collector.notices = notices; }
    ~CallScope() { t_collector = m_previous; }

    // The error to show for a failed call: the server's own texts when it sent any,
    // otherwise the library's first error (in the tool's words for the common ones, on
    // `address`), otherwise `fallback`.
    [[nodiscard]] Error failure(const QString &fallback, const QString &address) const
    {
        Error error = failureFrom(0, fallback);
        if (m_collector.serverErrors.isEmpty() && !m_collector.libraryErrors.isEmpty())
            error.message = clientFailureMessage(error.number, m_collector.libraryOsErrors.first(), address,
                                                 error.message);
        return error;
    }

    [[nodiscard]] int serverErrorCount() const { return m_collector.serverErrors.size(); }

    // As failure(), counting only the server's messages from the `first`th on.
    [[nodiscard]] Error failureFrom(int first, const QString &fallback) const
    {
        if (m_collector.serverErrors.size() > first) {
            Error error = m_collector.serverErrors.at(first);
            QStringList texts;
            for (int i = first; i < m_collector.serverErrors.size(); ++i) {
                const Error &e = m_collector.serverErrors.at(i);
                if (!texts.contains(e.message))
                    texts << e.message;
            }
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
    initialiseLibrary();
    // db-lib takes the host, the port, the encryption level and the certificate checks
    // from the tool's own configuration file only (DBSETLENCRYPT fails and changes
    // nothing); no freetds.conf of the user's or the system's is read.
    const std::unique_ptr<ClientConfiguration> configuration =
        ClientConfiguration::acquire(params.settings, params.address, error);
    if (!configuration)
        return nullptr;
    CallScope scope;
    LOGINREC *login = dblogin();
    if (!login) {
        *error = scope.failure(QStringLiteral("Out of memory"), params.shownAddress);
        return nullptr;
    }
    DBSETLUSER(login, params.settings.user.toUtf8().constData());
    DBSETLPWD(login, params.settings.password.toUtf8().constData());
    DBSETLAPP(login, params.application.toUtf8().constData());
    DBSETLHOST(login, params.host.toUtf8().constData());
    DBSETLDBNAME(login, params.database.toUtf8().constData());
    DBSETLCHARSET(login, "UTF-8");
    DBSETLVERSION(login, DBVERSION_74);
    dbsetlogintime(params.settings.loginTimeoutSeconds);
    dbsettime(params.settings.queryTimeoutSeconds);

    const CancelSignal *cancel = CancelSignal::current();
    if (!configuration->beginLogin([cancel] { return cancel && cancel->isRequested(); })) {
        dbloginfree(login);
        *error = {QString(), QStringLiteral("查询已取消"), UserCancelled};
        return nullptr;
    }
    DBPROCESS *dbproc = dbopen(login, configuration->serverName().constData());
    configuration->endLogin();
    // A refused handshake says only that it failed: a second attempt, logging, tells why.
    // Not after a time-out or an unreachable server, nor once the server has answered.
    if (!dbproc && configuration->checksCertificate() && scope.serverErrorCount() == 0) {
        const Error first = scope.failure(QStringLiteral("Unable to connect"), params.shownAddress);
        if (first.number != SYBETIME && first.number != SYBECONN
            && configuration->beginDiagnosis([cancel] { return cancel && cancel->isRequested(); })) {
            CallScope diagnosis;
            dbproc = dbopen(login, configuration->serverName().constData());
            configuration->endDiagnosis();
            if (!dbproc) {
                dbloginfree(login);
                *error = first;
                if (const std::optional<Error> refused = configuration->certificateFailure())
                    *error = {QString(), refused->message, first.number};
                return nullptr;
            }
        }
    }
    dbloginfree(login);
    if (!dbproc) {
        *error = scope.failure(QStringLiteral("Unable to connect"), params.shownAddress);
        if (params.settings.encryption == QLatin1String("require") && error->number == SYBEFCON)
            error->message += QStringLiteral(" (encryption = require: the server must offer encryption)");
        return nullptr;
    }
    dbsetinterrupt(dbproc, checkInterrupt, handleInterrupt);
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
