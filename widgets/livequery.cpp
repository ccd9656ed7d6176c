#include "livequery.h"

#include "chaintreemodel.h"
#include "chainview.h"
#include "errorbox.h"
#include "processlistview.h"
#include "resultset.h"
#include "striptext.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QSet>

namespace {

// A session across two snapshots: its id and its login time (an id can be reused).
struct SessionKey
{
    qint64 spid = 0;
    QDateTime loginTime;
    bool valid = false;
    bool operator==(const SessionKey &o) const
    {
        return valid && o.valid && spid == o.spid && loginTime == o.loginTime;
    }
};

SessionKey keyOfRow(const ResultSet &qry, int row)
{
    const int spid = qry.fieldIndex(QStringLiteral("进程ID"));
    const int login = qry.fieldIndex(QStringLiteral("登陆时间"));
    if (row < 0 || spid < 0 || row >= qry.recordCount())
        return {};
    return {qry.value(row, spid).toLongLong(),
            login < 0 ? QDateTime() : qry.value(row, login).toDateTime(), true};
}

// Where the views stood, to be found again among new rows.
struct ViewState
{
    SessionKey current;
    SessionKey chainCurrent;
    int listScroll = 0;
    int chainScroll = 0;
    QSet<QString> collapsed; // chain nodes by spid and kind
};

QString nodeKey(const BlockingForest::Node &node)
{
    return QString::number(int(node.kind)) + QLatin1Char(':') + QString::number(node.spid);
}

void forEachIndex(const QAbstractItemModel *model, const QModelIndex &parent,
                  const std::function<void(const QModelIndex &)> &visit)
{
    for (int r = 0; r < model->rowCount(parent); ++r) {
        const QModelIndex index = model->index(r, 0, parent);
        visit(index);
        forEachIndex(model, index, visit);
    }
}

} // namespace

LiveQuery::LiveQuery(const Controls &controls, std::function<QPair<QString, QString>()> request,
                     QObject *parent)
    : QObject(parent), m_c(controls), m_request(std::move(request))
{
    m_busyTimer.setInterval(250);
    connect(&m_busyTimer, &QTimer::timeout, this, [this] {
        const qint64 seconds = m_startedAt.secsTo(QDateTime::currentDateTime());
        m_c.status->setText(QStringLiteral("正在查询… %1 秒").arg(seconds));
    });
    connect(&m_refreshTimer, &QTimer::timeout, this, &LiveQuery::refreshNow);
    connect(&m_runner, &QueryRunner::finished, this, &LiveQuery::apply);
    connect(m_c.cancel, &QPushButton::clicked, this, &LiveQuery::cancel);
    m_c.cancel->hide();
}

const QVector<int> &LiveQuery::refreshChoices()
{
    static const QVector<int> seconds = {0, 2, 5, 10, 30, 60};
    return seconds;
}

void LiveQuery::setRefreshSeconds(int seconds)
{
    if (seconds <= 0)
        m_refreshTimer.stop();
    else
        m_refreshTimer.start(seconds * 1000);
}

void LiveQuery::runNow()
{
    start(false);
}

void LiveQuery::refreshNow()
{
    // No refresh under the statement viewer, an error box or a row's menu (whose entries
    // act on the rows they were opened on), nor over a query in flight.
    if (m_runner.isRunning() || QApplication::activeModalWidget() || QApplication::activePopupWidget())
        return;
    start(true);
}

void LiveQuery::start(bool refresh)
{
    if (m_runner.isRunning())
        return;
    const auto [typed, script] = m_request();
    // A refresh reads the server whose rows are on screen.
    const QString address = refresh && !m_rowsAddress.isEmpty() ? m_rowsAddress : typed;
    m_address = address;
    m_refreshing = refresh;
    m_cancelRequested = false;
    if (!refresh) {
        // Rows of an earlier query never stand under a failed one.
        m_c.qry->close();
        m_c.warning->hide();
        setStale(false);
    }
    m_runner.start(address, script);
    m_startedAt = QDateTime::currentDateTime();
    m_c.status->setText(QStringLiteral("正在查询… 0 秒"));
    m_c.cancel->show();
    m_busyTimer.start();
}

void LiveQuery::refreshWithNote(const QString &note)
{
    if (m_runner.isRunning())
        return;
    m_note = note;
    start(true);
}

void LiveQuery::cancel()
{
    if (!m_runner.isRunning() || m_uninterruptible)
        return;
    m_cancelRequested = true;
    m_runner.cancel();
}

void LiveQuery::apply(const QueryResultPtr &result)
{
    m_busyTimer.stop();
    m_c.cancel->hide();
    m_lastOutcome = result->cancelled || m_cancelRequested ? Outcome(Error{QString(), QString(), UserCancelled})
                                                           : result->outcome;
    m_lastAddress = m_address;
    const QString note = m_note.isEmpty() ? QString() : m_note + QStringLiteral("　");
    if (result->cancelled || m_cancelRequested) {
        m_c.status->setText(note + QStringLiteral("查询已取消"));
    } else if (result->outcome) {
        if (m_refreshing) {
            // The rows on screen stay, marked as what they are.
            setStale(m_c.qry->isOpen());
            // The time of the rows shown first: a line cut at the window's edge keeps it.
            const StripText text = refreshFailure(errorText(*result->outcome),
                                                  m_c.qry->isOpen() ? m_lastGood : QDateTime());
            m_c.status->setText(note + text.shown);
            m_c.status->setToolTip(note + text.full);
        } else {
            m_c.status->clear();
            m_note.clear();
            emit queryDone();
            showErrorBox(m_c.window, *result->outcome);
            return;
        }
    } else {
        showRows(result);
    }
    m_note.clear();
    emit queryDone();
}

void LiveQuery::showRows(const QueryResultPtr &result)
{
    ResultSet *qry = m_c.qry;
    ViewState state;
    if (m_refreshing && qry->isOpen()) {
        state.current = keyOfRow(*qry, qry->currentRow());
        state.chainCurrent = keyOfRow(*qry, m_c.chainModel->rowOfNode(
                                                m_c.chainModel->nodeOf(m_c.chainView->currentIndex())));
        state.listScroll = m_c.list->verticalScrollBar()->value();
        state.chainScroll = m_c.chainView->verticalScrollBar()->value();
        forEachIndex(m_c.chainModel, {}, [&](const QModelIndex &index) {
            if (m_c.chainModel->hasChildren(index) && !m_c.chainView->isExpanded(index))
                state.collapsed.insert(nodeKey(m_c.chainModel->forest().node(m_c.chainModel->nodeOf(index))));
        });
    }

    const int rows = result->rows.rowCount;
    qry->showRows(std::move(result->rows));
    m_c.chainModel->setSnapshot(result->snapshot);
    m_lastGood = result->snapshot.readAt;
    m_rowsAddress = m_address;
    setStale(false);

    if (state.current.valid) {
        for (int r = 0; r < qry->recordCount(); ++r)
            if (keyOfRow(*qry, r) == state.current) {
                qry->setCurrentRow(r);
                break;
            }
        forEachIndex(m_c.chainModel, {}, [&](const QModelIndex &index) {
            const int node = m_c.chainModel->nodeOf(index);
            if (state.collapsed.contains(nodeKey(m_c.chainModel->forest().node(node))))
                m_c.chainView->collapse(index);
            if (keyOfRow(*qry, m_c.chainModel->rowOfNode(node)) == state.chainCurrent)
                m_c.chainView->setCurrentIndex(index);
        });
        m_c.list->verticalScrollBar()->setValue(state.listScroll);
        m_c.chainView->verticalScrollBar()->setValue(state.chainScroll);
    }

    const QStringList warnings = result->snapshot.warnings();
    m_c.warning->setText(warnings.join(QStringLiteral("　")));
    m_c.warning->setToolTip(warnings.join(QLatin1Char('\n')));
    m_c.warning->setVisible(!warnings.isEmpty());
    const QString summary = result->snapshot.summary(result->elapsedMs, rows);
    m_c.status->setText(m_note.isEmpty() ? summary : m_note + QStringLiteral("　") + summary);
    m_c.status->setToolTip(QString());
}

void LiveQuery::setStale(bool stale)
{
    // A style sheet change restyles the whole view: only when the state changes.
    if (m_c.list->property("stale").toBool() == stale)
        return;
    const QString sheet = stale ? QStringLiteral("color: #909090;") : QString();
    m_c.list->setStyleSheet(sheet);
    m_c.chainView->setStyleSheet(sheet);
    m_c.list->setProperty("stale", stale);
}
