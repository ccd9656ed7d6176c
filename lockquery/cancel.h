#pragma once

#include <QtGlobal>

#include <atomic>
#include <pthread.h>

// Stops the db-lib work of one thread from another. The thread that makes the db-lib
// calls attaches itself; any thread may then request a stop. A request wakes the
// library's wait on the socket: the batch running is cancelled on the server (an
// attention), and the connection is dropped when the server has not acknowledged that
// within two seconds of the first request; later requests change nothing. A login
// cannot be interrupted: it ends with its time-out, and the work stops before its next
// batch.
//
// The library does not count a wait interrupted by a signal against its time-out, so the
// thread is woken only while a batch runs and only until it has acted on the request:
// at most a handful of signals per request, whatever the callers repeat.
class CancelSignal
{
public:
    // How long the server has to acknowledge a cancel before the connection goes.
    static constexpr qint64 AcknowledgeMs = 2000;

    // On the working thread: requests made from now on reach this thread's calls.
    void attachToCurrentThread();
    // On the working thread, before each piece of work: forgets an earlier request.
    void clear();

    // Any thread. Only the first request of a piece of work counts.
    void request();
    // Any thread: wakes the working thread again while it has still to act on a pending
    // request. A wake-up that arrives while the thread is between two waits of the
    // library is lost, so callers repeat this every few tens of milliseconds until the
    // work has ended; it sends nothing once the thread has acted.
    void nudge();
    [[nodiscard]] bool isRequested() const { return m_requested.load(); }
    // Since the first request; 0 without one.
    [[nodiscard]] qint64 msSinceRequest() const;

    // The signal attached to the calling thread, or null.
    [[nodiscard]] static CancelSignal *current();

    // On the working thread, for the duration of one batch: the library's interrupt
    // handler runs there, so wake-ups are worth sending.
    class Interruptible
    {
    public:
        Interruptible();
        ~Interruptible();
        Interruptible(const Interruptible &) = delete;
        Interruptible &operator=(const Interruptible &) = delete;

    private:
        CancelSignal *m_signal;
    };

    // For the library's interrupt handler, on the working thread: the cancel was sent to
    // the server for the current request; the connection was given up.
    std::atomic<bool> attentionSent{false};
    std::atomic<bool> dropped{false};

private:
    void wake();

    std::atomic<bool> m_requested{false};
    std::atomic<qint64> m_requestedAtMs{0};
    std::atomic<bool> m_attached{false};
    std::atomic<bool> m_interruptible{false};
    pthread_t m_thread{};
};
