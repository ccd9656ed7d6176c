#include "sampler.h"
#include "filedescriptors.h"

#include "address.h"
#include "causeline.h"
#include "connection.h"
#include "enrichment.h"
#include "enrichrows.h"
#include "escalation.h"
#include "redolag.h"
#include "waitresource.h"
#include "filedescriptors.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QThread>
#include <QTimer>

#include <algorithm>

// One server's connection and timer; lives on its own thread.
class ServerSampler : public QObject
{
    Q_OBJECT
public:
    ServerSampler(const QString &address, const Settings &settings, double interval, int phaseMs)
        : m_address(address), m_settings(settings), m_intervalMs(qRound(interval * 1000)), m_phaseMs(phaseMs)
    {
    }

    void begin()
    {
        m_cn = new Connection(this);
        m_cn->setSettings(m_settings);
        m_timer = new QTimer(this);
        m_timer->setTimerType(Qt::PreciseTimer);
        // The second sample comes an interval and this server's phase after the first,
        // then one an interval: the servers' samples spread over the interval instead of
        // arriving together.
        connect(m_timer, &QTimer::timeout, this, [this] {
            if (m_timer->interval() != m_intervalMs)
                m_timer->setInterval(m_intervalMs);
            sampleOnce();
        });
        m_timer->start(m_intervalMs + m_phaseMs);
        sampleOnce();
    }

    void end()
    {
        if (m_timer)
            m_timer->stop();
        if (m_cn)
            m_cn->close();
    }

signals:
    void sampled(const BlockingSample &sample);

private:
    void sampleOnce()
    {
        const QDateTime time = QDateTime::currentDateTimeUtc();
        const qint64 elapsed = monotonicMs();
        QElapsedTimer clock;
        clock.start();
        BlockingSample sample;
        if (!m_cn->isOpen()) {
            if (!m_retry.hasExpired()) {
                sample = failed(time, m_lastError);
                sample.elapsedMs = elapsed;
                emit sampled(sample);
                return;
            }
            Outcome error = m_cn->setServerAddress(m_address);
            if (!error)
                error = m_cn->open();
            // An Azure SQL Database logical server reached without a database lands in
            // master, which holds no user session: a sample there would always read
            // "nothing blocks".
            const std::optional<ServerAddress> named = parseServerAddress(m_address);
            if (!error && m_cn->isAzureSqlDatabase() && named && named->database.isEmpty()
                && m_cn->settings().database.isEmpty()) {
                m_cn->close();
                error = Error{QString(),
                              QStringLiteral("这是 Azure SQL Database 的逻辑服务器，会话按数据库分开：请为每个数据库"
                                             "给一个地址（主机[,端口]/数据库）"),
                              0};
            }
            if (error) {
                // FreeTDS tells a connection refused for want of descriptors as memory.
                const qint64 left = filedescriptors::left();
                m_lastError = left >= 0 && left < Sampler::descriptorsReserve / 2 ? filedescriptors::exhaustedText() : errorText(*error);
                m_backoffSeconds = m_backoffSeconds == 0 ? 1 : std::min(m_backoffSeconds * 2, 60);
                m_retry.setRemainingTime(m_backoffSeconds * 1000);
                sample = failed(time, m_lastError);
                sample.elapsedMs = elapsed;
                sample.durationMs = clock.elapsed();
                emit sampled(sample);
                return;
            }
            m_backoffSeconds = 0;
            m_retry = QDeadlineTimer(0);
            m_previousEdges.clear();
        }
        QVector<ProcessRow> rows;
        if (Outcome error = readProcessRows(*m_cn, &rows)) {
            m_lastError = errorText(*error);
            // A connection that broke is opened again at the next interval.
            sample = failed(time, m_lastError);
            sample.elapsedMs = elapsed;
            sample.statements = 1;
            sample.durationMs = clock.elapsed();
            emit sampled(sample);
            return;
        }
        sample = makeSample(m_address, time, rows);
        sample.elapsedMs = elapsed;
        sample.statements = 1;
        const bool changed = readStatementsOnChange(&sample);
        readObjectsOnChange(&sample, changed);
        sample.durationMs = clock.elapsed();
        emit sampled(sample);
    }

    // Statements of the members of a chain that appeared or changed; kept per session
    // (id, login time, last batch) so an unchanged member is not read again. True when
    // the chains changed.
    bool readStatementsOnChange(BlockingSample *sample)
    {
        QSet<QPair<qint64, qint64>> edges;
        for (const SampledSession &s : std::as_const(sample->sessions))
            if (s.isBlocked())
                edges.insert({s.spid, s.blocker});
        const bool changed = edges != m_previousEdges;
        m_previousEdges = edges;
        QHash<QString, QString> keep;
        QVector<qint64> missing;
        for (SampledSession &s : sample->sessions) {
            const QString key = statementKey(s);
            const auto it = m_statements.constFind(key);
            if (it != m_statements.constEnd()) {
                s.statement = *it;
                keep.insert(key, *it);
            } else if (changed && (s.isBlocked() || isBlocker(*sample, s.spid))) {
                missing << s.spid;
            }
        }
        if (!missing.isEmpty()) {
            QHash<qint64, QString> texts;
            ++sample->statements;
            if (!readInputBuffers(*m_cn, missing, &texts)) {
                for (SampledSession &s : sample->sessions) {
                    const auto it = texts.constFind(s.spid);
                    if (it != texts.constEnd() && missing.contains(s.spid)) {
                        s.statement = *it;
                        keep.insert(statementKey(s), *it);
                    }
                }
            }
        }
        m_statements = keep;
        return changed;
    }

    // The locked objects of the blocked sessions and the cause lines of the heads, read
    // (enrichment batches on the same connection) only when the chains changed; kept for
    // the samples in between, in which the chains are the same.
    void readObjectsOnChange(BlockingSample *sample, bool changed)
    {
        if (!changed) {
            for (SampledSession &s : sample->sessions) {
                const auto it = m_objects.constFind(sessionKey(s));
                s.redo = m_redo.contains(sessionKey(s));
                if (it != m_objects.constEnd()) {
                    s.object = it->first;
                    s.cause = it->second;
                }
            }
            return;
        }
        m_objects.clear();
        m_redo.clear();
        QVector<EnrichTarget> targets;
        for (const SampledSession &s : std::as_const(sample->sessions))
            if (s.isBlocked() || isBlocker(*sample, s.spid))
                targets.append({s.spid, s.loginTime, s.isBlocked() ? s.waitResource : QString(), false});
        if (targets.isEmpty())
            return;
        const Enrichment enrichment = readEnrichment(*m_cn, targets);
        sample->statements += enrichment.batches;
        // Escalation on the tables victims wait on, kept with their objects: a counter per
        // table in the history.
        QVector<QPair<qint64, qint64>> tables;
        for (const SampledSession &s : std::as_const(sample->sessions)) {
            const QPair<qint64, qint64> table = escalationTable(s);
            if (table.first > 0 && !tables.contains(table))
                tables.append(table);
        }
        Escalations escalations;
        if (!tables.isEmpty()) {
            ++sample->statements;
            if (const Outcome error = readEscalations(*m_cn, tables, &escalations)) {
                ObjectEscalation failed;
                failed.failure = failureReason(*error);
                for (const auto &table : std::as_const(tables))
                    escalations.insert(table, failed);
            }
        }
        for (SampledSession &s : sample->sessions) {
            if (s.isBlocked()) {
                const LockedObject *object = s.waitResource.isEmpty() ? nullptr : enrichment.object(s.waitResource);
                // A wait that is no lock (an exchange, a latch on no page) names no object.
                if (object && (object->resolved() || !object->database.isEmpty() || s.waitType.startsWith(QLatin1String("LCK_M_"))))
                    s.object = object->display();
                if (const auto e = escalations.constFind(escalationTable(s)); !s.object.isEmpty() && e != escalations.constEnd())
                    s.object += QStringLiteral("；") + e->display();
                if (const SessionFacts *facts = enrichment.session(s.spid, s.loginTime);
                    facts && isRedoCommand(facts->command)) {
                    s.redo = true;
                    m_redo.insert(sessionKey(s));
                    const DatabaseFacts *database = enrichment.database(facts->databaseId);
                    const QString redo = redoBlockedText(database ? database->name : s.database, nullptr);
                    s.object = s.object.isEmpty() ? redo : s.object + QStringLiteral("；") + redo;
                }
            } else if (isBlocker(*sample, s.spid)) {
                QVector<VictimWait> victims;
                for (const SampledSession &v : std::as_const(sample->sessions))
                    if (v.isBlocked() && v.blocker == s.spid)
                        victims.append({v.waitType, v.waitResource});
                const SessionFacts *facts = enrichment.session(s.spid, s.loginTime);
                const DatabaseFacts *database = facts ? enrichment.database(facts->databaseId) : nullptr;
                s.cause = causeLine(facts, database, enrichment.serverNow, victims);
            }
            if (!s.object.isEmpty() || !s.cause.isEmpty())
                m_objects.insert(sessionKey(s), {s.object, s.cause});
        }
    }

    // The table a blocked session waits on with a table lock that may come from escalation
    // (not a schema lock); {0, 0} for any other wait.
    static QPair<qint64, qint64> escalationTable(const SampledSession &s)
    {
        if (!s.isBlocked() || !s.waitType.startsWith(QLatin1String("LCK_M_"))
            || s.waitType.startsWith(QLatin1String("LCK_M_SCH_")))
            return {0, 0};
        const WaitResource r = WaitResource::parse(s.waitResource);
        if ((r.kind != WaitResource::Object && r.kind != WaitResource::Table) || r.databaseId <= 0 || r.objectId <= 0)
            return {0, 0};
        return {r.databaseId, r.objectId};
    }

    static QPair<qint64, qint64> sessionKey(const SampledSession &s)
    {
        return {s.spid, s.loginTime.toMSecsSinceEpoch()};
    }

    static bool isBlocker(const BlockingSample &sample, qint64 spid)
    {
        return std::any_of(sample.sessions.begin(), sample.sessions.end(),
                           [spid](const SampledSession &s) { return s.isBlocked() && s.blocker == spid; });
    }

    static QString statementKey(const SampledSession &s)
    {
        return QStringLiteral("%1|%2|%3").arg(s.spid).arg(s.loginTime.toMSecsSinceEpoch()).arg(s.lastBatch.toMSecsSinceEpoch());
    }

    BlockingSample failed(const QDateTime &time, const QString &error) const
    {
        BlockingSample sample;
        sample.server = m_address;
        sample.time = time;
        sample.ok = false;
        sample.error = error;
        return sample;
    }

    QString m_address;
    Settings m_settings;
    int m_intervalMs;
    int m_phaseMs;
    Connection *m_cn = nullptr;
    QTimer *m_timer = nullptr;
    QString m_lastError;
    int m_backoffSeconds = 0;
    QDeadlineTimer m_retry{0}; // when a login may be tried again (monotonic)
    QSet<QPair<qint64, qint64>> m_previousEdges;
    QHash<QString, QString> m_statements;
    QHash<QPair<qint64, qint64>, QPair<QString, QString>> m_objects; // object, cause
    QSet<QPair<qint64, qint64>> m_redo; // the redo threads among the blocked sessions
};

QStringList Sampler::distinctServers(const QStringList &addresses)
{
    QStringList distinct;
    QSet<QString> seen;
    for (const QString &text : addresses) {
        const std::optional<ServerAddress> a = parseServerAddress(text);
        const QString key = a ? QStringLiteral("%1\\%2:%3")
                                    .arg(a->host.toLower(), a->instance.toLower())
                                    .arg(a->port == 0 && a->instance.isEmpty() ? 1433 : a->port)
                              : text;
        if (!seen.contains(key)) {
            seen.insert(key);
            distinct << text;
        }
    }
    return distinct;
}

Sampler::Sampler(QObject *parent) : QObject(parent), m_watchdog(new QTimer(this))
{
    qRegisterMetaType<BlockingSample>();
    m_watchdog->setTimerType(Qt::PreciseTimer);
    connect(m_watchdog, &QTimer::timeout, this, &Sampler::failOverdue);
}

void Sampler::forward(const BlockingSample &sample)
{
    const auto it = m_due.find(sample.server);
    if (it == m_due.end())
        return;
    if (sample.elapsedMs > 0 && sample.elapsedMs < it->failedAt)
        return; // its interval has had its failed sample
    // The next read starts an interval (the first time also the server's phase) after this
    // one and has its interval to answer; a little slack covers the timer's own lateness.
    it->deadline = qMax(it->deadline, (sample.elapsedMs > 0 ? sample.elapsedMs : monotonicMs()) + 2 * m_intervalMs
                                          + it->phaseMs + qMin<qint64>(m_intervalMs / 10, 200));
    it->phaseMs = 0;
    emit sampled(sample);
}

void Sampler::failOverdue()
{
    const qint64 now = monotonicMs();
    for (auto it = m_due.begin(); it != m_due.end(); ++it) {
        if (now < it->deadline)
            continue;
        BlockingSample sample;
        sample.server = it.key();
        sample.time = QDateTime::currentDateTimeUtc();
        sample.elapsedMs = now;
        sample.ok = false;
        sample.error = it->unsampled.isEmpty()
                           ? QStringLiteral("服务器在采样间隔（%1 秒）内没有答完").arg(m_intervalMs / 1000.0)
                           : it->unsampled;
        it->failedAt = now;
        it->deadline = now + m_intervalMs;
        emit taken(sample);
        emit sampled(sample);
    }
}

Sampler::~Sampler()
{
    stop();
}

void Sampler::start()
{
    stop();
    const double interval = std::clamp(m_interval, minimumInterval, maximumInterval);
    m_intervalMs = qRound64(interval * 1000);
    const qint64 now = monotonicMs();
    const auto count = qint64(m_servers.size());
    // Threads make their wake-up descriptors as they start, so the budget is counted here.
    qint64 budget = filedescriptors::left();
    if (budget >= 0)
        budget -= descriptorsReserve;
    for (qint64 k = 0; k < count; ++k) {
        const QString &address = m_servers.at(k);
        if (m_due.contains(address))
            continue;
        const int phaseMs = int(m_intervalMs * k / count);
        // A thread and its connections need descriptors: without them the process would
        // abort (GLib cannot make the thread's wake-up), so this server fails its samples.
        if (budget != -1 && budget < descriptorsPerServer) {
            m_due.insert(address, {now + m_intervalMs, 0, phaseMs, filedescriptors::exhaustedText()});
            continue;
        }
        if (budget != -1)
            budget -= descriptorsPerServer;
        m_due.insert(address, {now + m_intervalMs, 0, phaseMs, QString()});
        auto *thread = new QThread;
        auto *worker = new ServerSampler(address, m_settings, interval, phaseMs);
        worker->moveToThread(thread);
        connect(worker, &ServerSampler::sampled, this, &Sampler::taken, Qt::DirectConnection);
        connect(worker, &ServerSampler::sampled, this, &Sampler::forward, Qt::QueuedConnection);
        connect(thread, &QThread::started, worker, &ServerSampler::begin);
        m_threads.push_back(thread);
        m_workers.push_back(worker);
        thread->start();
    }
    m_watchdog->start(int(qBound(qint64(20), m_intervalMs / 20, qint64(250))));
}

void Sampler::stop()
{
    m_watchdog->stop();
    m_due.clear();
    for (std::size_t i = 0; i < m_threads.size(); ++i) {
        ServerSampler *worker = m_workers[i];
        QMetaObject::invokeMethod(worker, [worker] { worker->end(); }, Qt::BlockingQueuedConnection);
        disconnect(worker, nullptr, this, nullptr);
        m_threads[i]->quit();
        m_threads[i]->wait();
        delete worker;
        delete m_threads[i];
    }
    m_threads.clear();
    m_workers.clear();
    QCoreApplication::removePostedEvents(this, QEvent::MetaCall);
}

#include "sampler.moc"
