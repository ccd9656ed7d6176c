/*
 * Runs lock queries and connection tasks on one worker thread, which owns the Connection and
 * ResultSet for the runner's whole life. Requests from the owning thread are queued to the Worker,
 * which reports back through done() or performed(). Both handlers clear the shared CancelSignal
 * and m_running, which keeps requests to one at a time. cancel() sets the shared signal, and a 20
 * ms timer keeps nudging it until the worker answers. The destructor waits a bounded time and
 * counts any worker it has to leave running.
 */
#include "queryrunner.h"

#include "address.h"
#include "cancel.h"
#include "connection.h"
#include "lockquery.h"
#include "logicalserver.h"
#include "resultset.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QThread>

#include <atomic>

namespace {
// Process-wide count of worker threads that destructors left running, read through
// abandonedWorkers().
std::atomic<int> g_abandoned{0};
}

class QueryRunner::Worker : public QObject
{
    Q_OBJECT
public:
    explicit Worker(std::shared_ptr<CancelSignal> cancel) : m_cancel(std::move(cancel)) {}

    // Runs on the worker thread once it starts, which binds the cancel signal to that thread.
    void attach() { m_cancel->attachToCurrentThread(); }

    void setSettings(const Settings &settings) { m_settings = settings; }

    void perform(const QString &address, const std::function<void(Connection &, const Outcome &)> &task)
    {
        ensureObjects();
        Outcome opened;
        // Reconnects only when the connection is closed or aimed at another address; otherwise the
        // task gets a default Outcome.
        if (!m_cn->isOpen() || m_address != address) {
            m_cn->close();
            m_cn->setSettings(m_settings);
            opened = m_cn->setServerAddress(address);
            // Opening is tried only when setting the address gave no error.
            if (!opened)
                opened = m_cn->open();
            // Stored even after a failed open; the closed connection still forces a retry on the
            // next call.
            m_address = address;
        }
        task(*m_cn, opened);
        emit performed();
    }

    void run(const QString &address, const QString &scriptText, bool withWaits)
    {
        QElapsedTimer timer;
        timer.start();
        ensureObjects();
        m_cn->setSettings(m_settings);
        m_address = address;
        // The result is held by a shared pointer, so it crosses to the runner's thread through the
        // queued signal without copying the rows.
        auto result = std::make_shared<QueryResult>();
        result->outcome = runLockQuery(*m_cn, *m_qry, address, scriptText);
        // Each later step runs only while every earlier one succeeded and no cancel has been
        // requested.
        if (!result->outcome && !m_cancel->isRequested())
            result->snapshot = readSnapshot(*m_cn, *m_qry, withWaits);
        // Neither the address nor [login] database named a database: a logical server.
        const std::optional<ServerAddress> parsed = parseServerAddress(address);
        if (!result->outcome && !m_cancel->isRequested() && m_cn->isAzureSqlDatabase() && parsed
            && parsed->database.isEmpty() && m_settings.database.isEmpty()) {
            result->logicalServer = true;
            result->logicalError = readLogicalServerDatabases(*m_cn, &result->logicalDatabases);
        }
        result->cancelled = m_cancel->isRequested();
        // A cancelled connection may be half-way through a reply: the next query starts
        // on a new one.
        if (result->cancelled)
            m_cn->close();
        // Rows are taken only from a complete, uncancelled run; the query is closed either way.
        if (!result->outcome && !result->cancelled)
            result->rows = m_qry->takeRows();
        m_qry->close();
        result->elapsedMs = timer.elapsed();
        emit done(result);
    }

signals:
    void done(QueryResultPtr result);
    void performed();

private:
    // Created on first use, which happens inside run() or perform() on the worker thread, so both
    // objects are made there.
    void ensureObjects()
    {
        if (!m_cn) {
            m_cn = std::make_unique<Connection>();
            m_qry = std::make_unique<ResultSet>(m_cn.get());
        }
    }

    QString m_address;
    std::shared_ptr<CancelSignal> m_cancel;
    Settings m_settings;
    std::unique_ptr<Connection> m_cn;
    std::unique_ptr<ResultSet> m_qry;
};

QueryRunner::QueryRunner(QObject *parent)
    : QObject(parent), m_thread(new QThread), m_cancel(std::make_shared<CancelSignal>())
{
    // Registered so that QueryResultPtr can pass through the queued done() connection.
    qRegisterMetaType<QueryResultPtr>();
    m_worker = new Worker(m_cancel);
    m_worker->moveToThread(m_thread);
    connect(m_thread, &QThread::started, m_worker, &Worker::attach);
    // The worker is deleted once its thread finishes.
    connect(m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    m_nudge.setInterval(20);
    // Repeats the cancel's wake-up every 20 ms for as long as cancel() has the timer running.
    connect(&m_nudge, &QTimer::timeout, this, [this] { m_cancel->nudge(); });
    connect(m_worker, &Worker::performed, this, [this] {
        m_nudge.stop();
        m_cancel->clear();
        m_running = false;
        // The callback is taken out before it is called, so it is cleared even if done() starts
        // another task that sets a new one.
        if (const auto done = std::exchange(m_done, {}))
            done();
    });
    connect(m_worker, &Worker::done, this, [this](QueryResultPtr result) {
        // The worker is idle now: a cancel that came too late must not stop the next run.
        m_nudge.stop();
        m_cancel->clear();
        m_running = false;
        emit finished(result);
    });
    m_thread->start();
}

QueryRunner::~QueryRunner()
{
    if (m_running)
        m_cancel->request();
    m_thread->quit();
    // No event loop turns here: the wake-up is repeated by hand while waiting.
    const QDeadlineTimer deadline(CancelSignal::AcknowledgeMs + 500);
    // m_running cannot change here, because its handlers need this thread's event loop, so the
    // loop ends only when the thread stops or the deadline passes.
    while (m_running && !m_thread->wait(20) && !deadline.hasExpired())
        m_cancel->nudge();
    // A thread that stopped within AcknowledgeMs plus 500 ms is deleted.
    if (m_thread->wait(deadline)) {
        delete m_thread;
        return;
    }
    // Only a login or a name lookup holds the thread this long, and neither can be
    // interrupted: the thread finishes on its own, its objects with it.
    ++g_abandoned;
}

int QueryRunner::abandonedWorkers()
{
    return g_abandoned.load();
}

void QueryRunner::setSettings(const Settings &settings)
{
    // Queued, so the settings reach the worker in order with requests queued before them.
    QMetaObject::invokeMethod(m_worker, [worker = m_worker, settings] { worker->setSettings(settings); },
                              Qt::QueuedConnection);
}

bool QueryRunner::start(const QString &address, const QString &scriptText, bool withWaits)
{
    // One request at a time: only the done() or performed() handler clears m_running.
    if (m_running)
        return false;
    m_running = true;
    QMetaObject::invokeMethod(
        m_worker, [worker = m_worker, address, scriptText, withWaits] { worker->run(address, scriptText, withWaits); },
        Qt::QueuedConnection);
    return true;
}

bool QueryRunner::perform(const QString &address,
                          std::function<void(Connection &cn, const Outcome &opened)> task,
                          std::function<void()> done)
{
    if (m_running)
        return false;
    m_running = true;
    m_done = std::move(done);
    QMetaObject::invokeMethod(
        m_worker, [worker = m_worker, address, task = std::move(task)] { worker->perform(address, task); },
        Qt::QueuedConnection);
    return true;
}

void QueryRunner::cancel()
{
    // A cancel while idle is ignored, so it cannot carry over into the next run.
    if (!m_running)
        return;
    m_cancel->request();
    m_nudge.start();
}

#include "queryrunner.moc"
