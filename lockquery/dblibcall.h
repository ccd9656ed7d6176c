#pragma once

#include "clientmessage.h"
#include "error.h"

#include <QVector>

// How the session and its login talk to db-lib's process-wide handlers: the library set up
// once, what its handlers report gathered per call on the calling thread, and the
// interrupt checks that carry a CancelSignal into its waits. Includes nothing of db-lib.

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

// Installs a collector for the duration of one call.
class CallScope
{
public:
    CallScope();
    void cancelOnTimeout() { m_collector.cancelOnTimeout = true; }
    void keepNotices(QVector<Error> *notices) { m_collector.notices = notices; }
    ~CallScope();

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

// Once per process, before the first login: the library and its handlers.
void initialiseDbLibrary();
// db-lib asks these while it waits on the socket: about once a second, and at once when
// a CancelSignal wakes the thread. The first interrupt of a request makes the wait end as
// a time-out, which the error handler answers by sending the cancel (keeping the
// connection); past the acknowledge time a second one ends the connection.
int checkDbInterrupt(void *);
int handleDbInterrupt(void *);
