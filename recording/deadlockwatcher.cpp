/*
 * DeadlockWatcher starts a DeadlockReader on a low-priority thread of its own. The reader reads
 * every server once at begin and then on each tick of its timer, reusing or reopening one
 * Connection per server. Each read goes from the server's cursor through readServerEvents and
 * collect, and the result is emitted back to the watcher's thread over a queued connection. The
 * setters must come before start; stop blocks until the reader has dropped its connections and the
 * thread has ended.
 */
#include "deadlockwatcher.h"

#include "connection.h"
#include "deadlocknames.h"
#include "deadlocktext.h"
#include "eventfileread.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <map>
#include <memory>
#include <utility>

// The thread's side: one connection per server, opened again when it broke.
class DeadlockReader : public QObject
{
    Q_OBJECT
public:
    DeadlockReader(const QStringList &servers, const Settings &settings, int seconds,
                   const QHash<QString, StoredEventCursor> &cursors)
        : m_servers(servers), m_settings(settings), m_seconds(seconds)
    {
        // Each stored cursor is converted field by field into the reader's own EventCursor, keyed
        // by server.
        for (auto it = cursors.cbegin(); it != cursors.cend(); ++it)
            m_cursors[it.key()] = {it->file, it->offset, it->taken};
    }

    // begin runs on the reader's thread through QThread::started, so the timer and connections
    // belong to that thread; the first read happens at once instead of one interval later.
    void begin()
    {
        m_timer = new QTimer(this);
        connect(m_timer, &QTimer::timeout, this, &DeadlockReader::readAll);
        m_timer->start(m_seconds * 1000);
        readAll();
    }

    // stop calls end as a blocking call, so the connections are destroyed on the thread that
    // opened them.
    void end()
    {
        if (m_timer)
            m_timer->stop();
        m_connections.clear();
    }

signals:
    void read(const ServerEventRead &read);

private:
    void readAll()
    {
        for (const QString &server : std::as_const(m_servers))
            readOne(server);
    }

    void readOne(const QString &server)
    {
        // operator[] makes an empty slot for a server read for the first time, so a new server and
        // a broken connection take the same path.
        std::unique_ptr<Connection> &cn = m_connections[server];
        if (!cn || !cn->isOpen()) {
            cn = std::make_unique<Connection>();
            cn->setSettings(m_settings);
            Outcome error = cn->setServerAddress(server);
            if (!error)
                error = cn->open();
            // When the connection fails, a read holding only the reason and no cursor is emitted,
            // and the next tick tries a fresh connection.
            if (error) {
                ServerEventRead failed;
                failed.server = server;
                failed.reason = errorText(*error);
                emit read(failed);
                return;
            }
        }
        EventRead events = readServerEvents(*cn, m_cursors.value(server));
        ServerEventRead out = DeadlockWatcher::collect(server, events, cn.get());
        // The cursor moves on only when collect returned one, so a read of another source starts
        // again from the same place next time.
        if (out.cursor)
            m_cursors[server] = events.cursor;
        emit read(out);
    }

    QStringList m_servers;
    Settings m_settings;
    int m_seconds;
    QHash<QString, EventCursor> m_cursors;
    std::map<QString, std::unique_ptr<Connection>> m_connections;
    QTimer *m_timer = nullptr;
};

DeadlockWatcher::DeadlockWatcher(QObject *parent) : QObject(parent)
{
    // Registering the type lets ServerEventRead travel over the queued connection between the two
    // threads.
    qRegisterMetaType<ServerEventRead>();
}

DeadlockWatcher::~DeadlockWatcher()
{
    stop();
}

void DeadlockWatcher::start()
{
    // Calling start again replaces any running reader; the new reader gets a copy of m_cursors as
    // they stand.
    stop();
    if (m_servers.isEmpty() || m_seconds <= 0)
        return;
    m_thread = new QThread;
    m_reader = new DeadlockReader(m_servers, m_settings, m_seconds, m_cursors);
    m_reader->moveToThread(m_thread);
    connect(m_reader, &DeadlockReader::read, this, &DeadlockWatcher::read, Qt::QueuedConnection);
    connect(m_thread, &QThread::started, m_reader, &DeadlockReader::begin);
    m_thread->start(QThread::LowPriority);
}

void DeadlockWatcher::stop()
{
    if (!m_thread)
        return;
    DeadlockReader *reader = m_reader;
    // This waits until end has run on the reader's thread before the thread is asked to quit.
    QMetaObject::invokeMethod(reader, [reader] { reader->end(); }, Qt::BlockingQueuedConnection);
    disconnect(reader, nullptr, this, nullptr);
    m_thread->quit();
    m_thread->wait();
    delete m_reader;
    delete m_thread;
    m_reader = nullptr;
    m_thread = nullptr;
    // Read calls already posted to this object but not yet delivered are dropped, which is what
    // keeps anything from being emitted after stop returns.
    QCoreApplication::removePostedEvents(this, QEvent::MetaCall);
}

ServerEventRead DeadlockWatcher::collect(const QString &server, EventRead &read, Connection *namesConnection)
{
    ServerEventRead out;
    out.server = server;
    out.reason = read.reason;
    // Only an event-file or ring-buffer read carries events; for any other source only the reason
    // is returned, with no cursor.
    if (read.source != EventRead::EventFile && read.source != EventRead::RingBuffer)
        return out;
    if (read.source == EventRead::EventFile)
        out.cursor = StoredEventCursor{read.cursor.file, read.cursor.offset, read.cursor.taken};
    else
        out.cursor = StoredEventCursor{};
    QVector<Deadlock> deadlocks;
    QVector<const ServerEvent *> sources;
    for (ServerEvent &e : read.events) {
        // The event's text is moved out, so each event's copy is released once it is parsed.
        const QString data = std::exchange(e.data, QString());
        if (e.kind == ServerEvent::Deadlock) {
            Parsed<Deadlock> d = parseDeadlock(data);
            if (!d.value) {
                // A deadlock that fails to parse adds its reason, joined by "；", and the rest of
                // the read goes on.
                out.reason += (out.reason.isEmpty() ? QString() : QStringLiteral("；")) + d.reason;
                continue;
            }
            deadlocks << std::move(*d.value);
            // The source pointers line up with the deadlocks by index, so time and identity can be
            // matched up after naming.
            sources << &e;
        } else if (const Parsed<LockWait> w = parseLockWait(data); w.value) {
            StoredServerEvent s;
            s.kind = StoredServerEvent::LockWait;
            s.server = server;
            s.time = e.time;
            s.identity = e.identity;
            s.sessionId = w.value->sessionId;
            s.waitType = w.value->waitType;
            s.durationMs = w.value->durationMs;
            s.objects = w.value->resource;
            s.statement = w.value->statement;
            out.events << s;
            // An empty statement list keeps `statements` the same length as `events`.
            out.statements << QStringList{};
        }
    }
    if (namesConnection && !deadlocks.isEmpty())
        nameDeadlockObjects(*namesConnection, &deadlocks);
    for (int i = 0; i < deadlocks.size(); ++i) {
        const Deadlock &d = deadlocks[i];
        StoredServerEvent s;
        s.kind = StoredServerEvent::Deadlock;
        s.server = server;
        s.time = sources[i]->time;
        s.identity = sources[i]->identity;
        s.signature = deadlockSignature(d);
        s.victims = victimsText(d);
        s.objects = d.objects().join(QStringLiteral("、"));
        const QVector<const DeadlockProcess *> victims = d.victims();
        s.statement = victims.isEmpty() ? QString() : victims.first()->statement();
        s.xml = d.xml;
        QStringList statements;
        // Each distinct statement is kept once, in the order of the first process that ran it.
        for (const DeadlockProcess &p : d.processes)
            if (!statements.contains(p.statement()))
                statements << p.statement();
        out.events << s;
        out.statements << statements;
    }
    return out;
}

#include "deadlockwatcher.moc"
