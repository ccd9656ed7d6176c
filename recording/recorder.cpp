/*
 * Turns samples and per-server extra reads into incidents, alerts and history. Each sample from
 * the Sampler is first marked with the oldest transaction and version-store holders last read for
 * its server. It then goes to IncidentTracker and AlertTracker and is written to HistoryStore.
 * Per-server ExtraReads objects report deadlocks and oldest transactions back through
 * handleServerEvents and handleOldestTransaction. ensureStore opens the store lazily and retries
 * at most once a minute. A background thread checkpoints the store, trims it to size and removes
 * rows by age. Closed incidents that could not be written are held and written before the next
 * sample. stop closes every open incident and writes it.
 */
#include "recorder.h"

#include "alertcommand.h"
#include "causeline.h"
#include "filedescriptors.h"
#include "historystore.h"
#include "incidenttext.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>

// The history path is fixed at construction; setTeamHistory hands this same path to the forwarder.
Recorder::Recorder(QObject *parent) : QObject(parent), m_historyPath(HistoryStore::defaultPath())
{
    // These types travel through signals that can be queued between threads, which Qt allows only
    // for registered metatypes.
    qRegisterMetaType<Alert>();
    qRegisterMetaType<DeadlockAlert>();
    qRegisterMetaType<OldestTransactionRead>();
    connect(&m_sampler, &Sampler::sampled, this, &Recorder::handle);
    // A wall-clock start paired with a monotonic timer, for retentionCutoff.
    m_startWall = QDateTime::currentDateTimeUtc();
    m_sinceStart.start();
}

QDateTime Recorder::retentionCutoff(const QDateTime &wallNow, const QDateTime &startWall, qint64 elapsedMs, int days)
{
    // The earlier of the wall clock and start plus elapsed time is used, so a clock that jumps
    // forward removes no extra history. Started at 10:00 with 2 h elapsed while the wall shows
    // 15:00, the cutoff is 12:00 minus the given days.
    return qMin(wallNow, startWall.addMSecs(elapsedMs)).addDays(-days);
}

Recorder::~Recorder()
{
    // stop runs first so that nothing starts a new retention thread; the running one is waited for
    // before it is deleted, since it still refers to this object.
    stop();
    if (m_retention) {
        m_retention->wait();
        delete m_retention;
    }
}

void Recorder::setAlertCommand(const QString &program)
{
    // Replacing the program drops the old one; an empty program leaves none, and
    // alertCommandsRunning then reports 0.
    delete m_alertCommand;
    m_alertCommand = nullptr;
    if (program.isEmpty())
        return;
    m_alertCommand = new AlertCommand(program, this);
    connect(m_alertCommand, &AlertCommand::failed, this, &Recorder::warning);
}

int Recorder::alertCommandsRunning() const
{
    return m_alertCommand ? m_alertCommand->running() : 0;
}

QByteArray Recorder::alertJson(const Alert &alert)
{
    // Both rules give "both" and SummedWait alone gives "summed"; any other value gives "longest".
    const QString rule = alert.rules == (Alert::LongestWait | Alert::SummedWait) ? QStringLiteral("both")
                         : alert.rules == Alert::SummedWait                        ? QStringLiteral("summed")
                                                                                   : QStringLiteral("longest");
    const QJsonObject o{{"event", alert.kind == Alert::Fired ? QStringLiteral("alert") : QStringLiteral("cleared")},
                        {"rule", rule},
                        {"incident", incidentJson(alert.incident, true)}};
    // Compact JSON plus a newline: one object per line for the alert program.
    return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
}

void Recorder::setTeamHistory(const HistoryForwarder::Config &config)
{
    HistoryForwarder::Config c = config;
    // Whatever the config says, the forwarder reads the recorder's own history file.
    c.historyPath = m_historyPath;
    m_forwarder = std::make_unique<HistoryForwarder>(c);
    connect(m_forwarder.get(), &HistoryForwarder::trouble, this, &Recorder::warning);
    connect(m_forwarder.get(), &HistoryForwarder::recovered, this, &Recorder::notice);
    connect(m_forwarder.get(), &HistoryForwarder::backlogChanged, this, &Recorder::forwardBacklogChanged);
    connect(m_forwarder.get(), &HistoryForwarder::setAsideChanged, this, &Recorder::forwardSetAsideChanged);
}

QByteArray Recorder::deadlockAlertJson(const DeadlockAlert &alert)
{
    const StoredServerEvent &d = alert.deadlock;
    QJsonObject deadlock{{"server", d.server},
                         {"time", d.time.toString(Qt::ISODateWithMs)},
                         {"victims", d.victims},
                         {"objects", d.objects},
                         {"statements", QJsonArray::fromStringList(alert.statements)},
                         {"signature", d.signature},
                         {"suppressed_since_last", alert.suppressed}};
    return QJsonDocument(QJsonObject{{"event", "deadlock"}, {"deadlock", deadlock}}).toJson(QJsonDocument::Compact)
           + '\n';
}

void Recorder::start()
{
    // The trackers are built here from the current interval and rules, so the setters must run
    // before start.
    m_tracker = std::make_unique<IncidentTracker>(m_sampler.interval());
    m_alerts = std::make_unique<AlertTracker>(m_rules);
    m_startedAt = QDateTime::currentDateTimeUtc();
    m_sinceStartedAt.start();
    ensureStore();
    // The sampler's threads make their descriptors as they start: the extra reads' share
    // is decided before.
    const qint64 left = filedescriptors::left();
    // Extra reads fit when the limit is unknown (left < 0), or when twice a server's share per
    // server still fits after the reserve. For example, with left 1000, a reserve of 100, a share
    // of 4 and 10 servers, 900 >= 80 holds.
    m_extrasFit = left < 0
                  || left - Sampler::descriptorsReserve >= 2 * Sampler::descriptorsPerServer * m_sampler.servers().size();
    m_sampler.start();
    // Each server's extra reads on a thread and connection of their own, so that one that
    // cannot be reached holds up no other's.
    for (const QString &server : m_sampler.servers())
        watchServer(server, m_sampler.settings(), true);
}

void Recorder::handleOldestTransaction(const OldestTransactionRead &read)
{
    // Only the latest good result per server is kept; a failure removes it, so handle stops
    // marking that server's samples.
    if (read.ok && read.oldest)
        m_oldest.insert(read.server, *read.oldest);
    else
        m_oldest.remove(read.server);
    if (read.versionStore.attempted && read.versionStore.failure.isEmpty())
        m_versionStores.insert(read.server, read.versionStore);
    else
        m_versionStores.remove(read.server);
    // The warning comes once per server on its first failure; remove returns true only for a
    // server that was failing, so the notice comes once on recovery.
    if (!read.ok && !m_oldestFailing.contains(read.server)) {
        m_oldestFailing.insert(read.server);
        emit warning(QStringLiteral("无法读取 %1 最早的未提交事务（只缺这一项，采样继续）：%2")
                         .arg(read.server, QString(read.reason).replace(QLatin1Char('\n'), QLatin1Char(' '))));
    } else if (read.ok && m_oldestFailing.remove(read.server)) {
        emit notice(QStringLiteral("又能读取 %1 最早的未提交事务了").arg(read.server));
    }
    emit oldestTransactionRead(read);
}

void Recorder::watchServerEvents(const QString &server, const Settings &settings)
{
    watchServer(server, settings, false);
}

void Recorder::watchServer(const QString &server, const Settings &settings, bool oldest)
{
    // Only servers watched from start read the oldest transaction; watchServerEvents reads
    // deadlocks alone.
    const int oldestSeconds = oldest ? m_oldestTransactionSeconds : 0;
    // Nothing is done when both reads are off, or when the server already has an ExtraReads.
    if ((m_deadlockSeconds <= 0 && oldestSeconds <= 0) || m_extras.count(server))
        return;
    // Called before start, this sets the start time, so deadlocks from before it are stored and
    // not announced.
    if (!m_startedAt.isValid()) {
        m_startedAt = QDateTime::currentDateTimeUtc();
        m_sinceStartedAt.start();
    }
    // Short of descriptors the sampling comes first: these reads wait for the next start.
    const qint64 left = filedescriptors::left();
    // Both the share decided at start and the descriptors left right now must allow one more
    // server's reads.
    if (!m_extrasFit || (left >= 0 && left < Sampler::descriptorsReserve + Sampler::descriptorsPerServer)) {
        // Only the first shortfall warns; later servers are skipped silently.
        if (!m_descriptorsShort)
            emit warning(QStringLiteral("%1 等服务器的死锁和最早未提交事务不读了：%2")
                             .arg(server, filedescriptors::exhaustedText()));
        m_descriptorsShort = true;
        return;
    }
    auto extras = std::make_unique<ExtraReads>();
    extras->setServer(server);
    extras->setSettings(settings);
    extras->setDeadlockSeconds(m_deadlockSeconds);
    extras->setOldestTransactionSeconds(oldestSeconds);
    // A stored cursor resumes the reads where the history left off; this happens only with
    // deadlock reads on and an open store.
    if (m_deadlockSeconds > 0 && ensureStore())
        if (const std::optional<StoredEventCursor> cursor = m_store->events().cursor(server))
            extras->setEventCursor(*cursor);
    connect(extras.get(), &ExtraReads::serverEventsRead, this, &Recorder::handleServerEvents);
    connect(extras.get(), &ExtraReads::oldestTransactionRead, this, &Recorder::handleOldestTransaction);
    extras->start();
    // stop clears this map, which ends every server's extra reads.
    m_extras[server] = std::move(extras);
}

void Recorder::handleServerEvents(const ServerEventRead &read)
{
    if (!read.reason.isEmpty())
        emit notice(QStringLiteral("%1 的死锁读取：%2").arg(read.server, read.reason));
    if (read.serverTime.isValid() && !m_serverStartedAt.contains(read.server))
        m_serverStartedAt.insert(read.server, read.serverTime.addMSecs(-m_sinceStartedAt.elapsed()));
    // Without a cursor there is nothing to store or announce.
    if (!read.cursor)
        return;
    const QDateTime startedAt = m_serverStartedAt.value(read.server, m_startedAt);
    QVector<int> added;
    bool kept = false;
    if (ensureStore()) {
        QString error;
        // add fills `added` with the indexes of the events that are new to the history.
        kept = m_store->events().add(read.server, read.events, read.cursor, &added, &error);
        if (!kept)
            emit warning(QStringLiteral("无法写入死锁历史（监视继续）：%1").arg(error));
        else if (m_forwarder && !added.isEmpty())
            m_forwarder->wake();
    }
    if (!kept) {
        // Without the history only this run remembers what it saw.
        added.clear();
        // The fallback removes duplicates by identity in memory; the set grows with each new event
        // for the rest of the run.
        for (int i = 0; i < read.events.size(); ++i)
            if (!m_seenEvents.contains(read.events[i].identity)) {
                m_seenEvents.insert(read.events[i].identity);
                added << i;
            }
    }
    QVector<StoredServerEvent> fresh;
    int freshDeadlocks = 0;
    for (const int i : std::as_const(added)) {
        const StoredServerEvent &e = read.events[i];
        fresh << e;
        // What happened before the recorder started is kept, not announced.
        if (e.kind != StoredServerEvent::Deadlock || e.time < startedAt)
            continue;
        ++freshDeadlocks;
        const AlertRule &rule = m_rules.forServer(e.server);
        // Quiet hours hold back deadlocks that occurred within them, for good.
        if (rule.quiet.contains(e.time.toLocalTime()))
            continue;
        // Cooldowns are kept per server and deadlock signature. A new key's default QDeadlineTimer
        // has already expired, so its first deadlock alerts at once.
        Cooldown &cooldown = m_deadlockCooldowns[e.server + QLatin1Char('/') + e.signature];
        if (!cooldown.until.hasExpired()) {
            ++cooldown.suppressed;
            continue;
        }
        // The alert carries the count of deadlocks held back since the last one, and the count
        // restarts at 0 with the new cooldown. A missing statement list comes out empty.
        const DeadlockAlert a{e, read.statements.value(i), cooldown.suppressed};
        // A cooldown of 0 seconds expires at once, so every such deadlock alerts.
        cooldown = {QDeadlineTimer(qint64(rule.cooldownSeconds) * 1000), 0};
        emit deadlockAlert(a);
        if (m_alertCommand)
            m_alertCommand->run(deadlockAlertJson(a));
    }
    if (!fresh.isEmpty())
        emit serverEventsKept(read.server, fresh, freshDeadlocks);
}

void Recorder::keepUnwritten(const QVector<IncidentTracker::Event> &events)
{
    // An incident still open is written whole with the next sample that sees it; one that
    // ended is seen by none.
    for (const IncidentTracker::Event &event : events)
        if (event.kind == IncidentTracker::Event::Closed && m_unwritten.size() < unwrittenLimit)
            m_unwritten.append(event);
}

bool Recorder::writeUnwritten(QString *error)
{
    // Each event is removed only after its own write succeeds, so a failure keeps the rest in
    // order for the next try. Each write goes with an empty sample that names only the server.
    while (!m_unwritten.isEmpty()) {
        QVector<IncidentTracker::Event> one{m_unwritten.first()};
        BlockingSample none;
        none.server = one.first().incident.server;
        if (!m_store->writer().write(none, &one, error))
            return false;
        m_unwritten.removeFirst();
    }
    return true;
}

void Recorder::stop()
{
    // Extra reads are cleared even when start never ran.
    m_extras.clear();
    // No tracker means the recorder was never started or has already stopped, so a second stop,
    // such as the one in the destructor, does nothing more.
    if (!m_tracker)
        return;
    m_sampler.stop();
    if (m_store && m_store->isOpen()) {
        QString error;
        // Held incidents are written before the final closes, keeping their order; an error here
        // is ignored.
        writeUnwritten(&error);
    }
    QVector<IncidentTracker::Event> events = m_tracker->closeAll();
    m_alerts->mark(&events);
    if (!events.isEmpty() && m_store && m_store->isOpen()) {
        BlockingSample none;
        for (IncidentTracker::Event &event : events) {
            QVector<IncidentTracker::Event> one{event};
            none.server = event.incident.server;
            QString error;
            // Only an event that was written is replaced by the written copy, which carries its
            // id.
            if (m_store->writer().write(none, &one, &error))
                event = one.first();
        }
    }
    // The incidents just closed go to the team's database too, while it answers.
    if (m_forwarder) {
        m_forwarder->wake();
        m_forwarder->stop();
    }
    for (const IncidentTracker::Event &event : events)
        emit incidentEvent(event);
    // After this, addSample recreates the trackers if samples still arrive.
    m_tracker.reset();
}

void Recorder::addSample(const BlockingSample &sample)
{
    // This lets samples be fed without start.
    if (!m_tracker) {
        m_tracker = std::make_unique<IncidentTracker>(m_sampler.interval());
        m_alerts = std::make_unique<AlertTracker>(m_rules);
    }
    handle(sample);
}

bool Recorder::ensureStore()
{
    if (m_historyPath.isEmpty())
        return false;
    if (m_store && m_store->isOpen())
        return true;
    // After a failed open the next attempt waits 60 s; a default QDeadlineTimer has already
    // expired, so the first attempt is immediate.
    if (!m_nextStoreAttempt.hasExpired())
        return false;
    if (!m_store)
        m_store = std::make_unique<HistoryStore>();
    // This is set before every open, so the outbox is enabled only when a forwarder exists.
    m_store->outbox().setEnabled(m_forwarder != nullptr);
    QString error;
    QString corrupt;
    const bool ok = m_store->open(m_historyPath, &error, &corrupt);
    if (!corrupt.isEmpty())
        emit notice(corrupt);
    if (!ok) {
        m_nextStoreAttempt.setRemainingTime(60000);
        if (!m_storeFailing)
            emit warning(QStringLiteral("无法写入阻塞历史（监视继续）：%1").arg(error));
        m_storeFailing = true;
        return false;
    }
    if (m_storeFailing)
        emit notice(QStringLiteral("阻塞历史又能写入了：%1").arg(m_historyPath));
    m_storeFailing = false;
    // The WAL is copied into the file by the background job, so no sample's write waits
    // for it (or for its fsync).
    m_store->connection().setAutoCheckpoint(false);
    startRetention();
    if (m_forwarder)
        m_forwarder->start();
    return true;
}

void Recorder::startRetention()
{
    // Maintenance runs at most every 30 s and never while the previous run is still going.
    if (!m_nextCheckpoint.hasExpired() || (m_retention && m_retention->isRunning()))
        return;
    m_nextCheckpoint.setRemainingTime(30000);
    // Retention by age runs at most hourly; the first maintenance run includes it.
    const bool retain = m_nextRetention.hasExpired();
    if (retain)
        m_nextRetention.setRemainingTime(3600 * 1000);
    if (m_retention) {
        // The previous thread has finished, so wait returns at once before it is deleted.
        m_retention->wait();
        delete m_retention;
    }
    const QString path = m_historyPath;
    const QDateTime cutoff =
        retentionCutoff(QDateTime::currentDateTimeUtc(), m_startWall, m_sinceStart.elapsed(), m_retentionDays);
    // Its own connection on its own thread: the samples' writes never wait for it beyond
    // SQLite's busy time-out. Every 30 s a checkpoint and the size limit, every hour the
    // retention by age. What goes
    // wrong there is said as the writes' troubles are.
    const qint64 limit = m_limitBytes;
    // The thread gets everything by value except this. Results come back through queued calls, so
    // signals and m_droppedUnsent are touched only on the recorder's thread. A later error
    // replaces an earlier one, so only the last is reported.
    m_retention = QThread::create([this, path, cutoff, retain, limit] {
        HistoryStore store;
        QString error;
        QString notice;
        const bool opened = store.open(path, &error, &notice);
        if (!notice.isEmpty())
            QMetaObject::invokeMethod(this, [this, notice] { emit this->notice(notice); }, Qt::QueuedConnection);
        if (opened && retain && store.retention().removeBefore(cutoff) < 0)
            error = QStringLiteral("保留期清理失败");
        qint64 dropped = 0;
        if (opened && limit > 0 && store.retention().trimToSize(limit, &dropped) < 0)
            error = QStringLiteral("按大小清理失败");
        if (dropped > 0)
            QMetaObject::invokeMethod(
                this,
                [this, dropped, limit] {
                    // Only the first drop warns; later drops only raise the total.
                    if (m_droppedUnsent == 0)
                        emit warning(QStringLiteral("阻塞历史文件到了大小上限 %1 MB：删掉了 %2 项还没转发到团队历史库的记录"
                                                    "（之后再删只计入 morvane_history_dropped_unsent_total）")
                                         .arg(limit >> 20)
                                         .arg(dropped));
                    m_droppedUnsent += dropped;
                    emit droppedUnsentChanged(m_droppedUnsent);
                },
                Qt::QueuedConnection);
        // A checkpoint that fails without an error text still reports one.
        if (opened && !store.connection().checkpoint(&error) && error.isEmpty())
            error = QStringLiteral("检查点失败");
        if (!error.isEmpty())
            QMetaObject::invokeMethod(
                this, [this, error] { emit warning(QStringLiteral("阻塞历史的后台维护失败（监视继续）：%1").arg(error)); },
                Qt::QueuedConnection);
    });
    m_retention->start(QThread::LowPriority);
}

void Recorder::handle(const BlockingSample &sample)
{
    const auto oldest = m_oldest.constFind(sample.server);
    const auto versions = m_versionStores.constFind(sample.server);
    // Failed samples and servers with nothing known are recorded unmarked.
    if ((oldest == m_oldest.constEnd() && versions == m_versionStores.constEnd()) || !sample.ok) {
        record(sample);
        return;
    }
    BlockingSample marked = sample;
    if (oldest != m_oldest.constEnd())
        markOldestTransactionHead(&marked, oldest->sessionId, oldest->loginTime, oldest->database);
    if (versions != m_versionStores.constEnd())
        markVersionStoreHeads(&marked, *versions);
    record(marked);
}

void Recorder::record(const BlockingSample &sample)
{
    QVector<IncidentTracker::Event> events = m_tracker->add(sample);
    // Before the write, which keeps whether quiet hours held an incident's alert back.
    QVector<Alert> alerts = m_alerts->add(sample, &events);
    if (ensureStore()) {
        QString error;
        QElapsedTimer clock;
        clock.start();
        // Held incidents go first; if they fail, the short-circuit skips this sample's write and
        // its closed events are held too.
        const bool ok = writeUnwritten(&error) && m_store->writer().write(sample, &events, &error);
        const qint64 micros = clock.nsecsElapsed() / 1000;
        if (ok) {
            // The tracker learns the database ids that the write gave its incidents.
            m_tracker->setIds(events);
            if (m_storeFailing)
                emit notice(QStringLiteral("阻塞历史又能写入了：%1").arg(m_historyPath));
            m_storeFailing = false;
            startRetention();
            if (m_forwarder)
                m_forwarder->wake();
        } else {
            // keepUnwritten holds only closed incidents; open ones are written whole with a later
            // sample.
            keepUnwritten(events);
            if (!m_storeFailing)
                emit warning(QStringLiteral("无法写入阻塞历史（监视继续，写得进时补上）：%1").arg(error));
            m_storeFailing = true;
        }
        emit stored(sample, ok, micros);
    } else {
        keepUnwritten(events);
    }
    // An incident this sample opened got its number in the write.
    for (Alert &a : alerts)
        for (const IncidentTracker::Event &event : std::as_const(events))
            if (event.incident.serial == a.incident.serial)
                a.incident.id = event.incident.id;
    // Incident events are emitted before the alerts for them.
    for (const IncidentTracker::Event &event : std::as_const(events))
        emit incidentEvent(event);
    for (const Alert &a : std::as_const(alerts)) {
        emit alert(a);
        if (m_alertCommand)
            m_alertCommand->run(alertJson(a));
    }
}
