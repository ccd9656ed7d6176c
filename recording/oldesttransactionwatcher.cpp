/*
 * Reads one server's oldest open transaction on a thread of its own. The watcher copies its
 * server, settings and interval into a new OldestTransactionReader, moves it to a fresh thread and
 * starts the reader's timer there. Each tick reuses or rebuilds the connection and emits one
 * OldestTransactionRead, which the watcher re-emits through a queued connection. stop ends the
 * reader on its thread, joins and deletes both, and drops reads still queued.
 */
#include "oldesttransactionwatcher.h"

#include "connection.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <memory>

// The thread's side: one connection, opened again when it broke.
class OldestTransactionReader : public QObject
{
    Q_OBJECT
public:
    OldestTransactionReader(const QString &server, const Settings &settings, int seconds)
        : m_server(server), m_settings(settings), m_seconds(seconds)
    {
    }

    void begin()
    {
        // The timer starts before the first read, so later reads keep the interval from begin;
        // start ensures the seconds are above 0.
        m_timer = new QTimer(this);
        connect(m_timer, &QTimer::timeout, this, &OldestTransactionReader::readOnce);
        m_timer->start(m_seconds * 1000);
        readOnce();
    }

    void end()
    {
        if (m_timer)
            m_timer->stop();
        m_connection.reset();
    }

signals:
    void read(const OldestTransactionRead &read);

private:
    void readOnce()
    {
        OldestTransactionRead out;
        out.server = m_server;
        // A missing or closed connection is rebuilt; on failure only the reason is emitted and the
        // read is skipped.
        if (!m_connection || !m_connection->isOpen()) {
            m_connection = std::make_unique<Connection>();
            m_connection->setSettings(m_settings);
            Outcome error = m_connection->setServerAddress(m_server);
            if (!error)
                error = m_connection->open();
            if (error) {
                out.reason = errorText(*error);
                emit read(out);
                return;
            }
        }
        if (const Outcome error = readOldestTransaction(*m_connection, &out.oldest))
            out.reason = errorText(*error);
        else
            out.ok = true;
        emit read(out);
    }

    QString m_server;
    Settings m_settings;
    int m_seconds;
    std::unique_ptr<Connection> m_connection;
    QTimer *m_timer = nullptr;
};

OldestTransactionWatcher::OldestTransactionWatcher(QObject *parent) : QObject(parent)
{
    qRegisterMetaType<OldestTransactionRead>();
}

OldestTransactionWatcher::~OldestTransactionWatcher()
{
    stop();
}

void OldestTransactionWatcher::start()
{
    stop();
    // There is no thread without a server or with a non-positive interval; stopping first makes
    // start a restart.
    if (m_server.isEmpty() || m_seconds <= 0)
        return;
    m_thread = new QThread;
    m_reader = new OldestTransactionReader(m_server, m_settings, m_seconds);
    m_reader->moveToThread(m_thread);
    connect(m_reader, &OldestTransactionReader::read, this, &OldestTransactionWatcher::read, Qt::QueuedConnection);
    connect(m_thread, &QThread::started, m_reader, &OldestTransactionReader::begin);
    m_thread->start(QThread::LowPriority);
}

void OldestTransactionWatcher::stop()
{
    if (!m_thread)
        return;
    OldestTransactionReader *reader = m_reader;
    // Waits until end has run on the reader's thread, which owns the timer and the connection.
    QMetaObject::invokeMethod(reader, [reader] { reader->end(); }, Qt::BlockingQueuedConnection);
    disconnect(reader, nullptr, this, nullptr);
    m_thread->quit();
    m_thread->wait();
    delete m_reader;
    delete m_thread;
    m_reader = nullptr;
    m_thread = nullptr;
    // Drops reads already queued to this object, so nothing is emitted after stop returns.
    QCoreApplication::removePostedEvents(this, QEvent::MetaCall);
}

#include "oldesttransactionwatcher.moc"
