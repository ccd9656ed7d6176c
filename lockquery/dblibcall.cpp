#include "dblibcall.h"

#include "cancel.h"
#include "clientconfig.h"
#include "clientmessage.h"

#include <sybdb.h>

#include <mutex>

namespace {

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

} // namespace

CallScope::CallScope() : m_previous(t_collector)
{
    t_collector = &m_collector;
}

CallScope::~CallScope()
{
    t_collector = m_previous;
}

int checkDbInterrupt(void *)
{
    const CancelSignal *cancel = CancelSignal::current();
    return cancel && cancel->isRequested();
}

int handleDbInterrupt(void *)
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

void initialiseDbLibrary()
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
