#pragma once

#include <QtGlobal>

#include <atomic>
#include <pthread.h>

// Stops the db-lib work of one thread from another. The thread that makes the db-lib
// calls attaches itself; any thread may then request a stop. A request wakes the
// library's wait on the socket at once: the batch running is cancelled on the server
// (an attention), and the connection is dropped when the server has not acknowledged
// that within two seconds. A login cannot be stopped this way; it ends with its
// time-out.
class CancelSignal
{
public:
    // How long the server has to acknowledge a cancel before the connection goes.
    static constexpr qint64 AcknowledgeMs = 2000;

    // On the working thread: requests made from now on reach this thread's calls.
    void attachToCurrentThread();
    // On the working thread, before each piece of work: forgets an earlier request.
    void clear();

    // Any thread.
    void request();
    // Any thread: wakes the working thread again while a request is pending. A wake-up
    // that arrives while the thread is between two waits of the library is lost, and the
    // next wait would only look again after a second; callers repeat this every few tens
    // of milliseconds until the work has ended.
    void nudge();
    [[nodiscard]] bool isRequested() const { return m_requested.load(); }
    [[nodiscard]] qint64 msSinceRequest() const;

    // The signal attached to the calling thread, or null.
    [[nodiscard]] static CancelSignal *current();

    // For the library's interrupt handler, on the working thread: whether the cancel was
    // already sent to the server for the current request.
    std::atomic<bool> attentionSent{false};

private:
    std::atomic<bool> m_requested{false};
    std::atomic<qint64> m_requestedAtMs{0};
    std::atomic<bool> m_attached{false};
    pthread_t m_thread{};
};
