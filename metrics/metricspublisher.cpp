/*
 * Turns sampler results and history counters into entries in a MetricsBook, each change made under
 * one mutex and counted by a generation number. That number lets text() cache one rendering per
 * format and keep returning the same bytes until the book changes, while the rendering itself runs
 * on a copy of the book outside the lock. The endpoint, built by the caller's maker, calls text()
 * from its own thread. Changes also queue a text file write, which runs once on the publisher's
 * thread for a whole burst of changes.
 */
#include "metricspublisher.h"

#include "blockingsample.h"
#include "metricstextfile.h"

#include <QTimer>

#include <algorithm>

BlockingFigures figuresOf(const BlockingSample &sample)
{
    BlockingFigures figures;
    figures.blockedSessions = sample.blockedCount;
    figures.headSessions = sample.headCount;
    figures.longestWaitSeconds = double(sample.longestWaitMs) / 1000.0;
    figures.summedWaitSeconds = double(sample.waitSumMs) / 1000.0;
    figures.chainDepthMax = sample.maxChainDepth;
    figures.sleepingSessionsOpenTransaction = sample.sleepingWithOpenTran;
    int sleepingHeads = 0;
    // A sleeping head is a sleeping session (status compared in any case) with an open transaction
    // that some blocked session names as its blocker; each session is checked against all the
    // others.
    for (const SampledSession &s : sample.sessions) {
        if (s.openTran <= 0 || s.status.compare(QLatin1String("sleeping"), Qt::CaseInsensitive) != 0)
            continue;
        const bool blocksOthers = std::any_of(sample.sessions.begin(), sample.sessions.end(),
                                              [&s](const SampledSession &other) {
                                                  return other.isBlocked() && other.blocker == s.spid;
                                              });
        if (blocksOthers)
            ++sleepingHeads;
    }
    figures.sleepingHeads = sleepingHeads;
    // Left unset unless a blocked redo session exists; otherwise the longest such wait, e.g. 1500
    // ms and 400 ms give 1.5.
    for (const SampledSession &s : sample.sessions)
        if (s.redo && s.isBlocked())
            figures.redoBlockedSeconds = std::max(figures.redoBlockedSeconds.value_or(0), double(s.waitMs) / 1000.0);
    return figures;
}

MetricsPublisher::MetricsPublisher(const QStringList &servers, QObject *parent)
    : QObject(parent), m_book(servers)
{
}

MetricsPublisher::~MetricsPublisher() = default;

QString MetricsPublisher::listen(const QString &listen, const MetricsEndpointMaker &makeEndpoint,
                                QStringList *notices)
{
    QString error;
    QString warning;
    // The source captures this; m_endpoint is declared after m_mutex and m_book, so it is
    // destroyed before them and stops serving while the book still exists.
    m_endpoint = makeEndpoint(
        listen, [this](ExpositionFormat format) { return text(format); }, &error, &warning);
    if (!m_endpoint)
        return error;
    if (!warning.isEmpty())
        notices->append(warning);
    notices->append(QStringLiteral("metrics at %1").arg(m_endpoint->url()));
    return {};
}

QString MetricsPublisher::endpointUrl() const
{
    return m_endpoint ? m_endpoint->url() : QString();
}

void MetricsPublisher::publish(const BlockingSample &sample)
{
    // The sample's time is its start, so the figures are stamped at its end: a start of
    // 12:00:00.000 with 250 ms gives 12:00:00.250 and 0.25 seconds.
    const qint64 endedAtMs = sample.time.toMSecsSinceEpoch() + sample.durationMs;
    const double seconds = double(sample.durationMs) / 1000.0;
    if (sample.ok)
        recordSuccess(sample.server, endedAtMs, seconds, figuresOf(sample));
    else
        recordFailure(sample.server, endedAtMs, seconds);
}

void MetricsPublisher::recordSuccess(const QString &server, qint64 atMs, double durationSeconds,
                                     const BlockingFigures &figures)
{
    {
        const QMutexLocker lock(&m_mutex);
        m_book.recordSuccess(server, atMs, durationSeconds, figures);
        // A new generation makes both cached texts stale at once.
        ++m_generation;
    }
    // Called after the lock is released, so the queued write never runs while this thread holds
    // the mutex.
    scheduleWrite();
}

void MetricsPublisher::recordFailure(const QString &server, qint64 atMs, double durationSeconds)
{
    {
        const QMutexLocker lock(&m_mutex);
        m_book.recordFailure(server, atMs, durationSeconds);
        ++m_generation;
    }
    scheduleWrite();
}

void MetricsPublisher::countIncident(const QString &server)
{
    {
        const QMutexLocker lock(&m_mutex);
        m_book.countIncident(server);
        ++m_generation;
    }
    scheduleWrite();
}

void MetricsPublisher::setForwardBacklog(qint64 items)
{
    {
        const QMutexLocker lock(&m_mutex);
        m_book.setForwardBacklog(items);
        ++m_generation;
    }
    scheduleWrite();
}

void MetricsPublisher::setForwardRejected(qint64 items)
{
    {
        const QMutexLocker lock(&m_mutex);
        m_book.setForwardRejected(items);
        ++m_generation;
    }
    scheduleWrite();
}

void MetricsPublisher::setDroppedUnsent(qint64 items)
{
    {
        const QMutexLocker lock(&m_mutex);
        m_book.setDroppedUnsent(items);
        ++m_generation;
    }
    scheduleWrite();
}

void MetricsPublisher::countDeadlocks(const QString &server, int deadlocks)
{
    {
        const QMutexLocker lock(&m_mutex);
        m_book.countDeadlocks(server, deadlocks);
        ++m_generation;
    }
    scheduleWrite();
}

void MetricsPublisher::setVersionStore(const QString &server, std::optional<double> holderSeconds,
                                       std::optional<double> bytes)
{
    {
        const QMutexLocker lock(&m_mutex);
        m_book.setVersionStore(server, holderSeconds, bytes);
        ++m_generation;
    }
    scheduleWrite();
}

void MetricsPublisher::setOldestTransaction(const QString &server, std::optional<double> seconds)
{
    {
        const QMutexLocker lock(&m_mutex);
        m_book.setOldestTransaction(server, seconds);
        ++m_generation;
    }
    scheduleWrite();
}

QByteArray MetricsPublisher::text(ExpositionFormat format) const
{
    // Slot 1 holds OpenMetrics and slot 0 every other format.
    Rendered &rendered = m_rendered[format == ExpositionFormat::OpenMetrics ? 1 : 0];
    MetricsBook book;
    quint64 generation = 0;
    {
        const QMutexLocker lock(&m_mutex);
        // The cached generation starts at 0 and m_generation at 1, so the first call always
        // renders; the null check covers a format not rendered yet.
        if (rendered.generation == m_generation && !rendered.text.isNull())
            return rendered.text;
        // A copy shares the book's data until the next sample: the text is written without
        // holding up the samples.
        book = m_book;
        generation = m_generation;
    }
    const QByteArray text = book.text(format);
    const QMutexLocker lock(&m_mutex);
    // Two threads may render at once; an older rendering that finishes later must not replace a
    // newer one.
    if (rendered.text.isNull() || rendered.generation < generation)
        rendered = {generation, text};
    return text;
}

void MetricsPublisher::scheduleWrite()
{
    // From any thread: the write happens on the publisher's.
    if (m_textfile.isEmpty() || m_writePending.exchange(true))
        return;
    // With this as context the flush runs on the publisher's thread, whichever thread called.
    QTimer::singleShot(0, this, &MetricsPublisher::flush);
}

void MetricsPublisher::flush()
{
    // The flag is cleared before the write, so a change made during the write queues another one;
    // a flush at exit with nothing pending does nothing.
    if (!m_writePending.exchange(false))
        return;
    // node_exporter's textfile collector reads the Prometheus text format only.
    const QString error = writeMetricsTextfile(m_textfile, text(ExpositionFormat::PrometheusText));
    // Reported only when writes start failing; one success resets it.
    if (!error.isEmpty() && !m_failing)
        emit textfileFailed(error);
    m_failing = !error.isEmpty();
}
