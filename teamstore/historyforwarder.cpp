#include "historyforwarder.h"

#include "historystore.h"
#include "teamstore.h"

#include <QThread>

HistoryForwarder::HistoryForwarder(Config config, QObject *parent) : QObject(parent), m_config(std::move(config)) {}

HistoryForwarder::~HistoryForwarder()
{
    stop();
}

void HistoryForwarder::start()
{
    if (m_thread)
        return;
    m_stopping = false;
    m_thread = QThread::create([this] { run(); });
    m_thread->start(QThread::LowPriority);
}

void HistoryForwarder::stop(int drainMs)
{
    if (!m_thread)
        return;
    {
        QMutexLocker lock(&m_mutex);
        m_stopping = true;
        m_drain = QDeadlineTimer(drainMs);
        m_woken.wakeAll();
    }
    m_thread->wait();
    delete m_thread;
    m_thread = nullptr;
}

void HistoryForwarder::wake()
{
    QMutexLocker lock(&m_mutex);
    m_wakeup = true;
    m_woken.wakeAll();
}

bool HistoryForwarder::stopping()
{
    QMutexLocker lock(&m_mutex);
    return m_stopping;
}

bool HistoryForwarder::pause(int ms)
{
    QMutexLocker lock(&m_mutex);
    if (!m_stopping && !m_wakeup)
        m_woken.wait(&m_mutex, QDeadlineTimer(ms));
    m_wakeup = false;
    return !m_stopping;
}

void HistoryForwarder::run()
{
    HistoryStore local;
    TeamStore team;
    QString said; // the trouble last said; empty while all is well
    const auto trouble = [&](const QString &text) {
        if (text != said)
            emit this->trouble(text);
        said = text;
    };
    const auto count = [&] {
        const qint64 n = local.outboxBacklog();
        if (n != m_backlog.exchange(n))
            emit backlogChanged(n);
    };
    while (true) {
        QString error;
        if (!local.isOpen() && !local.open(m_config.historyPath, &error)) {
            trouble(QStringLiteral("转发阻塞历史时读不了本地文件：%1").arg(error));
            if (!pause(m_config.retryMs))
                return;
            continue;
        }
        count();
        if (!team.isOpen() && !team.open(m_config.url, m_config.password, TeamStore::Access::Write, &error)) {
            trouble(QStringLiteral("无法把阻塞历史转发到 %1（本地记录继续，稍后重试）：%2").arg(m_config.url.display(), error));
            if (!pause(m_config.retryMs))
                return;
            continue;
        }
        HistoryStore::OutboxBatch batch;
        if (!local.readOutbox(m_config.batchItems, &batch, &error)) {
            trouble(QStringLiteral("转发阻塞历史时读不了本地文件：%1").arg(error));
            local.close();
            if (!pause(m_config.retryMs))
                return;
            continue;
        }
        if (batch.items.isEmpty()) {
            count();
            if (stopping())
                return;
            if (!said.isEmpty())
                emit recovered(QStringLiteral("阻塞历史又能转发到 %1 了").arg(m_config.url.display()));
            said.clear();
            // Stopped meanwhile: the next round sends what the stop left, then ends.
            pause(m_config.idleMs);
            continue;
        }
        if (!team.send(m_config.recorderId, batch, &error)) {
            trouble(QStringLiteral("无法把阻塞历史转发到 %1（本地记录继续，稍后重试）：%2").arg(m_config.url.display(), error));
            team.close();
            if (!pause(m_config.retryMs))
                return;
            continue;
        }
        if (!local.markSent(batch, &error)) {
            // Sent again later: the database replaces what it already has.
            trouble(QStringLiteral("转发阻塞历史时写不了本地文件：%1").arg(error));
            local.close();
        }
        QMutexLocker lock(&m_mutex);
        if (m_stopping && m_drain.hasExpired())
            return;
    }
}
