/*
 * Connects the main window to the blocking-history recorder. Each finished live query becomes a
 * sample for Recorder: a failed read becomes an error sample, and a user cancellation is skipped.
 * Recorder alerts go to the desktop notifier, whose incident requests open the history window.
 * Settings are read once, in the constructor, for retention, the deadlock threshold, alert rules
 * and optional team forwarding. Problems with them, and the recorder's warnings and notices, go to
 * stderr and the window's warning strip.
 */
#include "windowrecorder.h"

#include "Unit1.h"
#include "blockingforest.h"
#include "chaintreemodel.h"
#include "connection.h"
#include "desktopnotifier.h"
#include "historywindow.h"
#include "livequery.h"
#include "recorder.h"
#include "resultset.h"
#include "report.h"
#include "settings.h"
#include "striptext.h"
#include "teamsettings.h"

#include <QLabel>
#include <QPushButton>

#include <cstdio>

WindowRecorder::WindowRecorder(TForm1 *window)
    : QObject(window), m_window(window), m_recorder(new Recorder(this)), m_notifier(new DesktopNotifier(this))
{
    button = new QPushButton(QStringLiteral("历史"), window);
    button->setObjectName(QStringLiteral("btnHistory"));
    button->setAutoDefault(false);
    button->setToolTip(QStringLiteral("阻塞历史：什么时候、谁阻塞了谁、多久"));

    const Settings settings = Settings::load();
    m_recorder->setRetentionDays(settings.historyRetentionDays);
    m_recorder->setDeadlockSeconds(settings.recordDeadlockSeconds);
    connect(button, &QPushButton::clicked, this, [this] { openHistory(); });
    connect(window->live, &LiveQuery::queryDone, this, &WindowRecorder::record);
    connect(m_recorder, &Recorder::alert, m_notifier, &DesktopNotifier::notify);
    connect(m_notifier, &DesktopNotifier::incidentRequested, this, &WindowRecorder::openHistory);
    // Each call replaces the strip's text, so only the latest warning stays visible, while every
    // one is also printed to stderr.
    const auto warn = [this](const QString &text) {
        std::fprintf(stderr, "morvane: %s\n", text.toUtf8().constData());
        const StripText line = warningLine(text);
        m_window->lblWarning->setText(line.shown);
        m_window->lblWarning->setToolTip(line.full);
        m_window->lblWarning->show();
    };
    // Quiet hours that do not parse are said and left out; the window goes on.
    QString rulesError;
    m_recorder->setAlertRules(alertRules(settings, &rulesError));
    if (!rulesError.isEmpty())
        warn(QStringLiteral("%1: %2").arg(Settings::filePath(), rulesError));
    // Values that do not parse are said and left out (their defaults hold); the window goes on.
    if (!settings.invalid.isEmpty())
        warn(QStringLiteral("%1: 这些设置的值无法解析，用的是默认值：%2")
                 .arg(Settings::filePath(), oneLine(settings.invalid.join(QStringLiteral("；")))));
    connect(m_recorder, &Recorder::warning, this, warn);
    connect(m_recorder, &Recorder::notice, this, warn);

    // With a team's database the window's own history goes there too; the button says
    // how much is still to send.
    if (!settings.historyUrl.isEmpty()) {
        QString error;
        // An empty result means the team URL could not be used; error then says why, and
        // forwarding stays off.
        if (const std::optional<HistoryForwarder::Config> team = teamHistoryConfig(settings.historyUrl, settings, &error)) {
            m_recorder->setTeamHistory(*team);
            connect(m_recorder, &Recorder::forwardBacklogChanged, this, [this](qint64 items) {
                // The button label and tooltip follow the backlog count, going back to the plain
                // texts when it drops to zero.
                button->setText(items > 0 ? QStringLiteral("历史（待转发 %1）").arg(items) : QStringLiteral("历史"));
                button->setToolTip(items > 0 ? QStringLiteral("阻塞历史：还有 %1 项未转发到团队历史库").arg(items)
                                             : QStringLiteral("阻塞历史：什么时候、谁阻塞了谁、多久"));
            });
        } else {
            warn(error);
        }
    }
}

WindowRecorder::~WindowRecorder()
{
    // m_history is a QPointer and the window deletes itself on close, so a closed window leaves it
    // null and nothing is deleted twice.
    delete m_history;
}

HistoryWindow *WindowRecorder::historyWindow() const
{
    return m_history;
}

void WindowRecorder::openHistory(qint64 incidentId)
{
    // The first call creates the window; later calls reload the existing one so it shows fresh
    // data.
    if (!m_history) {
        m_history = HistoryWindow::fromSettings();
        m_history->setAttribute(Qt::WA_DeleteOnClose);
    } else {
        m_history->reload();
    }
    // The default 0 opens the history without selecting an incident.
    if (incidentId > 0)
        m_history->showIncident(incidentId);
    m_history->show();
    m_history->raise();
    m_history->activateWindow();
}

void WindowRecorder::record()
{
    const Outcome &outcome = m_window->live->lastOutcome();
    // A set outcome is a failed query; a cancelled one is left out entirely, not even recorded as
    // a gap.
    if (outcome && outcome->number == UserCancelled)
        return;
    BlockingSample sample;
    if (outcome) {
        sample.server = m_window->live->lastAddress();
        sample.time = QDateTime::currentDateTimeUtc();
        sample.error = errorText(*outcome);
    } else {
        sample = sampleOf(*m_window->qry, m_window->chainModel->forest(), m_window->live->rowsAddress(),
                          &m_window->chainModel->snapshot());
    }
    // A sample with no known server is filed under the loopback address.
    if (sample.server.isEmpty())
        sample.server = QStringLiteral("127.0.0.1");
    sample.elapsedMs = monotonicMs();
    m_recorder->addSample(sample);
    // A server the window has read: its own deadlocks and long lock waits go into the
    // history too, read on a connection of their own.
    if (!outcome)
        m_recorder->watchServerEvents(sample.server, m_window->cn->settings());
}

BlockingSample WindowRecorder::sampleOf(const ResultSet &qry, const BlockingForest &forest, const QString &server,
                                        const Snapshot *snapshot)
{
    BlockingSample sample;
    sample.server = server;
    sample.time = QDateTime::currentDateTimeUtc();
    sample.ok = true;
    // A missing column gives a negative index, which the reads below turn into empty text or 0.
    const auto column = [&](const char *name) { return qry.fieldIndex(QString::fromUtf8(name)); };
    const int login = column("用户名");
    const int host = column("工作站名");
    const int program = column("应用程序名");
    const int database = column("数据库名");
    const int status = column("进程状态");
    const int openTran = column("打开事务数");
    const int statement = column("进程的SQL语句");
    const auto text = [&](int row, int col) { return col < 0 ? QString() : qry.value(row, col).toString().trimmed(); };
    for (const BlockingForest::Node &node : forest.nodes()) {
        // Keeps only session nodes that have rows and belong to a chain; the node's index comes
        // from its position in nodes().
        if (node.kind != BlockingForest::Kind::Session || node.rows.isEmpty() || !forest.inChain(&node - forest.nodes().data()))
            continue;
        // A session's first row supplies its text fields, and threads counts all its rows, so a
        // session with four rows gets threads = 4.
        const int row = node.rows.first();
        const int index = int(&node - forest.nodes().data());
        SampledSession s;
        s.spid = node.spid;
        s.loginTime = node.loginTime;
        // A root node has no parent (-1), so blocker keeps its default.
        if (node.parent >= 0) {
            const BlockingForest::Node &parent = forest.node(node.parent);
            s.blocker = parent.spid;
        }
        if (node.wait) {
            s.waitMs = node.wait->waitMs;
            s.waitType = node.wait->type;
            s.waitResource = node.wait->resource;
            s.lastBatch = node.wait->lastBatch;
        }
        s.login = text(row, login);
        s.host = text(row, host);
        s.program = text(row, program);
        s.database = text(row, database);
        s.status = text(row, status);
        s.openTran = openTran < 0 ? 0 : qry.value(row, openTran).toLongLong();
        s.statement = statement < 0 ? QString() : qry.value(row, statement).toString();
        s.threads = int(node.rows.size());
        if (snapshot) {
            // Blocked sessions get the name of the object they wait on; heads get their cause
            // instead.
            if (s.isBlocked()) {
                if (const LockedObject *object = snapshot->objectOf(index))
                    s.object = object->display();
            } else {
                s.cause = snapshot->causeOf(index);
            }
        }
        sample.sessions.append(s);
    }
    sample.statements = 1;
    sample.derive();
    return sample;
}
