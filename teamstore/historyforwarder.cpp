#include "historyforwarder.h"

#include "historystore.h"
#include "report.h"
#include "teamstore.h"

#include <QSet>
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

namespace {

// A failure told once per reason: PostgreSQL's excerpt of the statement ("LINE 1: ...")
// and what follows differ from batch to batch, the first line does not.
QString reasonOf(const QString &error)
{
    return error.section(QLatin1Char('\n'), 0, 0).section(QStringLiteral("LINE "), 0, 0).trimmed();
}

} // namespace

void HistoryForwarder::run()
{
    HistoryStore local;
    TeamStore team;
    QSet<QString> said; // the troubles said since forwarding last worked
    QSet<QString> refusals; // the reasons items were set aside for, each said once
    // `key`: troubles of one kind said once however their text varies (an outage is
    // "refused", then "closed", then "refused" again).
    const auto trouble = [&](const QString &text, const QString &key = QString()) {
        const QString reason = key.isEmpty() ? oneLine(reasonOf(text)) : key;
        if (!said.contains(reason))
            emit this->trouble(oneLine(text));
        said.insert(reason);
    };
    const auto count = [&] {
        const qint64 n = local.outbox().backlog();
        if (n != m_backlog.exchange(n))
            emit backlogChanged(n);
        const qint64 aside = local.outbox().setAsideCount();
        if (aside != m_setAside.exchange(aside))
            emit setAsideChanged(aside);
    };
    // Halved while the database refuses a batch for its content, back up as batches pass.
    int limit = m_config.batchItems;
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
            trouble(QStringLiteral("无法把阻塞历史转发到 %1（本地记录继续，稍后重试）：%2").arg(m_config.url.display(), error),
                    QStringLiteral("unreachable"));
            if (!pause(m_config.retryMs))
                return;
            continue;
        }
        OutboxBatch batch;
        if (!local.outbox().read(limit, &batch, &error)) {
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
        // The rows' key: never sent without it, or two recorders would share one.
        const QString uuid = local.connection().recorderUuid();
        if (uuid.isEmpty()) {
            trouble(QStringLiteral("转发阻塞历史时读不了本地文件：%1 里没有记录器的标识").arg(m_config.historyPath));
            local.close();
            if (!pause(m_config.retryMs))
                return;
            continue;
        }
        bool refused = false;
        if (!team.send(uuid, m_config.recorderId, batch, &error, &refused)) {
            if (refused && batch.items.size() > 1) {
                limit = int(batch.items.size() / 2);
                continue;
            }
            if (refused) {
                limit = m_config.batchItems;
                if (local.outbox().setAside(batch, oneLine(error), &error)) {
                    if (!refusals.contains(reasonOf(error)))
                        emit this->trouble(
                            oneLine(QStringLiteral("团队历史库拒收了一项阻塞历史，它留在本地文件里，其余照常转发：%1").arg(error)));
                    refusals.insert(reasonOf(error));
                    continue;
                }
                trouble(QStringLiteral("转发阻塞历史时写不了本地文件：%1").arg(error));
                local.close();
            } else {
                trouble(QStringLiteral("无法把阻塞历史转发到 %1（本地记录继续，稍后重试）：%2").arg(m_config.url.display(), error),
                        QStringLiteral("unreachable"));
                team.close();
            }
            if (!pause(m_config.retryMs))
                return;
            continue;
        }
        limit = qMin(m_config.batchItems, limit * 2);
        if (!local.outbox().markSent(batch, &error)) {
            // Sent again later: the database replaces what it already has.
            trouble(QStringLiteral("转发阻塞历史时写不了本地文件：%1").arg(error));
            local.close();
        }
        QMutexLocker lock(&m_mutex);
        if (m_stopping && m_drain.hasExpired())
            return;
    }
}
