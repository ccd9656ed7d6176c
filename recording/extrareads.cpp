/*
 * Runs a server's deadlock and oldest-transaction reads on a thread of their own. ExtraReads holds
 * the settings; start builds an ExtraReader from copies of them, moves it to a new thread and runs
 * its begin there. From then on only the reader's timers drive reads, each first reusing or
 * reopening the one shared connection. Results travel back as queued signals that ExtraReads
 * re-emits. The event cursor is handed over at start, and afterwards the reader advances its own
 * copy. stop ends the reader on its thread, joins and deletes both, and drops results still
 * queued.
 */
#include "extrareads.h"

#include "azuredeadlockread.h"
#include "connection.h"
#include "eventfileread.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <memory>

// The thread's side: the connection, opened again for a read due after it broke, and a
// timer per read.
class ExtraReader : public QObject
{
    Q_OBJECT
public:
    ExtraReader(const QString &server, const Settings &settings, int deadlockSeconds, int oldestSeconds,
                const std::optional<StoredEventCursor> &cursor)
        : m_server(server), m_settings(settings), m_deadlockSeconds(deadlockSeconds), m_oldestSeconds(oldestSeconds)
    {
        if (cursor)
            m_cursor = {cursor->file, cursor->offset, cursor->taken};
    }

    void begin()
    {
        // The timers are made before the first reads, so the next reads are due one interval after
        // begin, however long the first reads took.
        every(m_oldestSeconds, [this] { readOldest(open()); });
        every(m_deadlockSeconds, [this] { readEvents(open()); });
        // One login for both first reads; the quick one first, so that it does not wait
        // for a long first read of the event files.
        const QString refused = open();
        // Each first read runs only when its own interval is on; a refused connection is reported
        // by both.
        if (m_oldestSeconds > 0)
            readOldest(refused);
        if (m_deadlockSeconds > 0)
            readEvents(refused);
    }

    // Runs on the reader's thread, so the timers and the connection created there are stopped and
    // closed there.
    void end()
    {
        for (QTimer *timer : findChildren<QTimer *>())
            timer->stop();
        m_connection.reset();
    }

signals:
    void eventsRead(const ServerEventRead &read);
    void oldestRead(const OldestTransactionRead &read);

private:
    template<typename Read>
    void every(int seconds, Read read)
    {
        // A non-positive interval makes no timer; otherwise seconds become milliseconds, so 30
        // gives 30000.
        if (seconds <= 0)
            return;
        auto *timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, read);
        timer->start(seconds * 1000);
    }

    // Why the connection could not be opened; empty when it is open.
    QString open()
    {
        // An open connection is reused; any other state builds a fresh one. A failure resets it,
        // so the next due read tries again.
        if (m_connection && m_connection->isOpen())
            return QString();
        m_connection = std::make_unique<Connection>();
        m_connection->setSettings(m_settings);
        Outcome error = m_connection->setServerAddress(m_server);
        if (!error)
            error = m_connection->open();
        if (!error)
            return QString();
        m_connection.reset();
        return errorText(*error);
    }

    void readOldest(const QString &refused)
    {
        OldestTransactionRead out;
        out.server = m_server;
        if (!refused.isEmpty())
            out.reason = refused;
        else if (const Outcome error = readOldestTransaction(*m_connection, &out.oldest))
            out.reason = errorText(*error);
        else
            out.ok = true;
        // The version store is read whenever the connection is open, even after the
        // oldest-transaction read failed.
        if (refused.isEmpty())
            out.versionStore = readVersionStore(*m_connection);
        emit oldestRead(out);
    }

    void readEvents(const QString &refused)
    {
        if (!refused.isEmpty()) {
            ServerEventRead failed;
            failed.server = m_server;
            failed.reason = refused;
            emit eventsRead(failed);
            return;
        }
        // Azure SQL Database keeps no system_health: what it records, read whole each time.
        EventRead events = m_connection->isAzureSqlDatabase()
                               ? readAzureDeadlocks(*m_connection, m_server)
                               : readServerEvents(*m_connection, m_cursor, FirstRead::NewestFile);
        ServerEventRead out = collectServerEvents(m_server, events, m_connection.get());
        // The cursor advances only when the collected read carries one, so a read without one
        // starts from the same place next time.
        if (out.cursor)
            m_cursor = events.cursor;
        emit eventsRead(out);
    }

    QString m_server;
    Settings m_settings;
    int m_deadlockSeconds;
    int m_oldestSeconds;
    EventCursor m_cursor;
    std::unique_ptr<Connection> m_connection;
};

ExtraReads::ExtraReads(QObject *parent) : QObject(parent)
{
    // Registration lets these types travel through the queued connections made in start.
    qRegisterMetaType<ServerEventRead>();
    qRegisterMetaType<OldestTransactionRead>();
}

ExtraReads::~ExtraReads()
{
    stop();
}

void ExtraReads::start()
{
    // Stopping first makes start also a restart with the current settings.
    stop();
    if (m_server.isEmpty() || (m_deadlockSeconds <= 0 && m_oldestSeconds <= 0))
        return;
    m_thread = new QThread;
    m_reader = new ExtraReader(m_server, m_settings, m_deadlockSeconds, m_oldestSeconds, m_cursor);
    m_reader->moveToThread(m_thread);
    connect(m_reader, &ExtraReader::eventsRead, this, &ExtraReads::serverEventsRead, Qt::QueuedConnection);
    connect(m_reader, &ExtraReader::oldestRead, this, &ExtraReads::oldestTransactionRead, Qt::QueuedConnection);
    connect(m_thread, &QThread::started, m_reader, &ExtraReader::begin);
    m_thread->start(QThread::LowPriority);
}

void ExtraReads::stop()
{
    if (!m_thread)
        return;
    ExtraReader *reader = m_reader;
    // Blocks until end has run on the reader's thread, so the timers and the connection are
    // stopped there before the thread quits.
    QMetaObject::invokeMethod(reader, [reader] { reader->end(); }, Qt::BlockingQueuedConnection);
    disconnect(reader, nullptr, this, nullptr);
    m_thread->quit();
    m_thread->wait();
    delete m_reader;
    delete m_thread;
    m_reader = nullptr;
    m_thread = nullptr;
    // Drops results already queued to this object, which is why nothing is emitted after stop
    // returns.
    QCoreApplication::removePostedEvents(this, QEvent::MetaCall);
}

#include "extrareads.moc"
