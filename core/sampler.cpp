#include "sampler.h"

#include "connection.h"

#include <QCoreApplication>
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
    ServerSampler(const QString &address, const Settings &settings, double interval)
        : m_address(address), m_settings(settings), m_intervalMs(qRound(interval * 1000))
    {
    }

    void begin()
    {
        m_cn = new Connection(this);
        m_cn->setSettings(m_settings);
        m_timer = new QTimer(this);
        m_timer->setTimerType(Qt::PreciseTimer);
        connect(m_timer, &QTimer::timeout, this, &ServerSampler::sampleOnce);
        m_timer->start(m_intervalMs);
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
        QElapsedTimer clock;
        clock.start();
        BlockingSample sample;
        if (!m_cn->isOpen()) {
            if (m_retryAt.isValid() && time < m_retryAt) {
                sample = failed(time, m_lastError);
                emit sampled(sample);
                return;
            }
            Outcome error = m_cn->setServerAddress(m_address);
            if (!error)
                error = m_cn->open();
            if (error) {
                m_lastError = errorText(*error);
                m_backoffSeconds = m_backoffSeconds == 0 ? 1 : std::min(m_backoffSeconds * 2, 60);
                m_retryAt = QDateTime::currentDateTimeUtc().addSecs(m_backoffSeconds);
                sample = failed(time, m_lastError);
                sample.durationMs = clock.elapsed();
                emit sampled(sample);
                return;
            }
            m_backoffSeconds = 0;
            m_retryAt = QDateTime();
            m_previousEdges.clear();
        }
        QVector<ProcessRow> rows;
        if (Outcome error = readProcessRows(*m_cn, &rows)) {
            m_lastError = errorText(*error);
            // A connection that broke is opened again at the next interval.
            sample = failed(time, m_lastError);
            sample.statements = 1;
            sample.durationMs = clock.elapsed();
            emit sampled(sample);
            return;
        }
        sample = makeSample(m_address, time, rows);
        sample.statements = 1;
        readStatementsOnChange(&sample);
        sample.durationMs = clock.elapsed();
        emit sampled(sample);
    }

    // Statements of the members of a chain that appeared or changed; kept per session
    // (id, login time, last batch) so an unchanged member is not read again.
    void readStatementsOnChange(BlockingSample *sample)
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
    Connection *m_cn = nullptr;
    QTimer *m_timer = nullptr;
    QString m_lastError;
    int m_backoffSeconds = 0;
    QDateTime m_retryAt;
    QSet<QPair<qint64, qint64>> m_previousEdges;
    QHash<QString, QString> m_statements;
};

Sampler::Sampler(QObject *parent) : QObject(parent)
{
    qRegisterMetaType<BlockingSample>();
}

Sampler::~Sampler()
{
    stop();
}

void Sampler::start()
{
    stop();
    const double interval = std::clamp(m_interval, minimumInterval, maximumInterval);
    for (const QString &address : std::as_const(m_servers)) {
        auto *thread = new QThread;
        auto *worker = new ServerSampler(address, m_settings, interval);
        worker->moveToThread(thread);
        connect(worker, &ServerSampler::sampled, this, &Sampler::sampled, Qt::QueuedConnection);
        connect(thread, &QThread::started, worker, &ServerSampler::begin);
        m_threads.push_back(thread);
        m_workers.push_back(worker);
        thread->start();
    }
}

void Sampler::stop()
{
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
