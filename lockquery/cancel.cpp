#include "cancel.h"

#include <QDeadlineTimer>

#include <csignal>

namespace {

thread_local CancelSignal *t_current = nullptr;

// The wake-up signal only interrupts the library's poll(); every other call is restarted.
int wakeSignal()
{
    static const int number = [] {
        const int signal = SIGRTMIN + 1;
        struct sigaction action {};
        action.sa_handler = [](int) {};
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(signal, &action, nullptr);
        return signal;
    }();
    return number;
}

qint64 nowMs()
{
    return QDeadlineTimer::current(Qt::PreciseTimer).deadlineNSecs() / 1000000;
}

} // namespace

void CancelSignal::attachToCurrentThread()
{
    wakeSignal();
    t_current = this;
    m_thread = pthread_self();
    m_attached.store(true);
}

void CancelSignal::clear()
{
    m_requested.store(false);
    attentionSent = false;
    dropped = false;
}

void CancelSignal::request()
{
    if (m_requested.load())
        return;
    m_requestedAtMs.store(nowMs());
    m_requested.store(true);
    nudge();
}

void CancelSignal::nudge()
{
    if (!m_requested.load() || !m_interruptible.load())
        return;
    // Once the cancel went out, the library looks again every second by itself; the
    // signal is needed only to meet the acknowledge time on the dot.
    if (attentionSent.load() && (dropped.load() || msSinceRequest() < AcknowledgeMs))
        return;
    wake();
}

void CancelSignal::wake()
{
    if (m_attached.load())
        pthread_kill(m_thread, wakeSignal());
}

qint64 CancelSignal::msSinceRequest() const
{
    return m_requested.load() ? nowMs() - m_requestedAtMs.load() : 0;
}

CancelSignal *CancelSignal::current()
{
    return t_current;
}

CancelSignal::Interruptible::Interruptible() : m_signal(t_current)
{
    if (m_signal)
        m_signal->m_interruptible.store(true);
}

CancelSignal::Interruptible::~Interruptible()
{
    if (m_signal)
        m_signal->m_interruptible.store(false);
}
