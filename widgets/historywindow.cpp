/*
 * Browses recorded blocking incidents for a server and a time range, read from a local history
 * file or from a team store behind a history source. reload is the hub: range, server and filter
 * changes all call it, and it refills the incident table, the chart, the ranking pane, the
 * deadlock panel, the empty-range hint and the state line. Selecting a table row fills the
 * recorded chain and its statements. The chart, the empty-range hints and showIncident move the
 * selection or the range. Exports write the selection or the whole range as TSV or JSON.
 */
#include "historywindow.h"

#include "blockingforest.h"
#include "deadlockpanel.h"
#include "elidedtips.h"
#include "emptyrangehint.h"
#include "historychart.h"
#include "incidentcells.h"
#include "incidenttext.h"
#include "rankingpane.h"
#include "recordedchain.h"
#include "report.h"
#include "savefile.h"
#include "settings.h"
#include "teamsettings.h"
#include "teamstore.h"
#include "windowmemory.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QFile>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QKeyEvent>
#include <QPushButton>
#include <QShortcut>
#include <QSplitter>
#include <QTabWidget>
#include <QTableWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

HistoryWindow::HistoryWindow(const QString &historyPath, QWidget *parent) : QWidget(parent), m_path(historyPath)
{
    build();
    QString error;
    // Only an existing file is opened. A missing file shows the "no history yet" line, and a
    // failed open shows its own error. reload still runs either way.
    if (!QFile::exists(m_path) || !m_local.openReadOnly(m_path, &error))
        lblState->setText(error.isEmpty() ? QStringLiteral("还没有阻塞历史：%1").arg(m_path) : error);
    // The server list is read once per window, and fillServers only filters it.
    m_servers = m_local.servers();
    fillServers();
    cmbRange->setCurrentIndex(LastDay);
    reload();
}

HistoryWindow::HistoryWindow(std::unique_ptr<HistorySource> source, const QString &where, QWidget *parent)
    : QWidget(parent), m_path(where), m_team(std::move(source))
{
    // m_team owns the source, and m_source is the pointer every later query goes through.
    m_source = m_team.get();
    build();
    m_servers = m_source->servers();
    fillServers();
    cmbRange->setCurrentIndex(LastDay);
    reload();
}

// Without a history URL this returns the local-file window. Otherwise the team window is built
// even if the configuration or the open fails, and it carries that error.
HistoryWindow *HistoryWindow::fromSettings()
{
    const Settings settings = Settings::load();
    if (settings.historyUrl.isEmpty())
        return new HistoryWindow();
    QString error;
    auto team = std::make_unique<TeamStore>();
    const std::optional<HistoryForwarder::Config> config = teamHistoryConfig(settings.historyUrl, settings, &error);
    if (config)
        team->open(config->url, config->password, TeamStore::Access::Read, &error);
    auto *window = new HistoryWindow(std::move(team), config ? config->url.display() : settings.historyUrl);
    // Set after the constructor's reload. reload writes the state line only when the store is open
    // or a read failed, so the error usually stays visible.
    if (!error.isEmpty())
        window->lblState->setText(error);
    return window;
}

void HistoryWindow::fillServers()
{
    // The current choice is kept by its data, so it survives the rebuild if the filter still lists
    // it. Otherwise the first item, whose data is empty and which means all servers, is chosen.
    const QString chosen = cmbServer->currentData().toString();
    // Blocked so that clearing and refilling the combo does not trigger one reload per index
    // change.
    const QSignalBlocker block(cmbServer);
    cmbServer->clear();
    cmbServer->addItem(edtServerFilter->text().trimmed().isEmpty() ? QStringLiteral("全部服务器")
                                                                   : QStringLiteral("全部符合的服务器"),
                       QString());
    for (const QString &server : serversMatching(m_servers, edtServerFilter->text()))
        cmbServer->addItem(server, server);
    cmbServer->setCurrentIndex(qMax(0, cmbServer->findData(chosen)));
}

void HistoryWindow::build()
{
    setWindowTitle(QStringLiteral("阻塞历史"));
    setObjectName(QStringLiteral("HistoryWindow"));

    edtServerFilter = new QLineEdit(this);
    edtServerFilter->setObjectName(QStringLiteral("edtServerFilter"));
    edtServerFilter->setPlaceholderText(QStringLiteral("筛选服务器"));
    edtServerFilter->setClearButtonEnabled(true);
    cmbServer = new QComboBox(this);
    cmbServer->setObjectName(QStringLiteral("cmbServer"));
    cmbServer->setMinimumContentsLength(24);
    cmbRange = new QComboBox(this);
    cmbRange->setObjectName(QStringLiteral("cmbRange"));
    // The item order is read back as a Range index by range(), setRange and the Custom checks.
    cmbRange->addItems({QStringLiteral("最近 1 小时"), QStringLiteral("最近 24 小时"), QStringLiteral("最近 7 天"),
                        QStringLiteral("自定义")});
    edtFrom = new QDateTimeEdit(QDateTime::currentDateTime().addDays(-1), this);
    edtTo = new QDateTimeEdit(QDateTime::currentDateTime(), this);
    for (QDateTimeEdit *e : {edtFrom, edtTo}) {
        e->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm"));
        e->setCalendarPopup(true);
        e->setEnabled(false);
    }
    auto *btnReload = new QPushButton(QStringLiteral("刷新"), this);
    auto *btnTsv = new QPushButton(QStringLiteral("导出 TSV…"), this);
    btnTsv->setObjectName(QStringLiteral("btnExportTsv"));
    auto *btnJson = new QPushButton(QStringLiteral("导出 JSON…"), this);
    btnJson->setObjectName(QStringLiteral("btnExportJson"));
    lblState = new QLabel(this);
    lblState->setObjectName(QStringLiteral("lblState"));

    auto *top = new QHBoxLayout;
    top->addWidget(new QLabel(QStringLiteral("服务器"), this));
    top->addWidget(edtServerFilter);
    top->addWidget(cmbServer);
    top->addWidget(cmbRange);
    top->addWidget(edtFrom);
    top->addWidget(new QLabel(QStringLiteral("至"), this));
    top->addWidget(edtTo);
    top->addWidget(btnReload);
    top->addStretch();
    top->addWidget(btnTsv);
    top->addWidget(btnJson);

    chart = new HistoryChart(this);
    chart->setObjectName(QStringLiteral("chart"));

    // Nine columns, filled in fillIncidents from incidentCells, with the incident id kept on
    // column 0.
    lstIncidents = new QTableWidget(0, 9, this);
    lstIncidents->setObjectName(QStringLiteral("lstIncidents"));
    lstIncidents->setHorizontalHeaderLabels({QStringLiteral("编号"), QStringLiteral("开始"), QStringLiteral("持续"),
                                             QStringLiteral("源头登录名"), QStringLiteral("源头工作站"), QStringLiteral("源头程序"),
                                             QStringLiteral("最多阻塞"), QStringLiteral("最长等待"), QStringLiteral("对象")});
    lstIncidents->setSelectionBehavior(QAbstractItemView::SelectRows);
    lstIncidents->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lstIncidents->verticalHeader()->hide();
    lstIncidents->horizontalHeader()->setStretchLastSection(true);
    ElidedTips::install(lstIncidents);
    treChain = new RecordedChain(this);
    treChain->setObjectName(QStringLiteral("treChain"));
    txtStatements = new QPlainTextEdit(this);
    txtStatements->setObjectName(QStringLiteral("txtStatements"));
    txtStatements->setReadOnly(true);

    auto *ranking = new RankingPane(this);
    cmbRankBy = ranking->cmbRankBy;
    lstRanking = ranking->lstRanking;
    m_ranking = ranking;

    auto *detail = new QSplitter(Qt::Vertical, this);
    detail->setObjectName(QStringLiteral("splitChain"));
    detail->addWidget(treChain);
    detail->addWidget(txtStatements);
    auto *tabs = new QTabWidget(this);
    tabs->setObjectName(QStringLiteral("tabs"));
    tabs->addTab(detail, QStringLiteral("阻塞链（记录时）"));
    tabs->addTab(ranking, QStringLiteral("谁阻塞最多"));
    deadlocks = new DeadlockPanel(this);
    deadlocks->setObjectName(QStringLiteral("deadlocks"));
    tabs->addTab(deadlocks, QStringLiteral("死锁"));
    auto *lower = new QSplitter(Qt::Horizontal, this);
    lower->setObjectName(QStringLiteral("splitLists"));
    auto *incidentColumn = new QWidget(this);
    auto *incidentLayout = new QVBoxLayout(incidentColumn);
    incidentLayout->setContentsMargins(0, 0, 0, 0);
    lblNoIncidents = new EmptyRangeHint(QStringLiteral("阻塞事件"), this);
    lblNoIncidents->setObjectName(QStringLiteral("lblIncidentsEmpty"));
    incidentLayout->addWidget(lblNoIncidents);
    incidentLayout->addWidget(lstIncidents);
    lower->addWidget(incidentColumn);
    lower->addWidget(tabs);
    auto *split = new QSplitter(Qt::Vertical, this);
    split->setObjectName(QStringLiteral("splitChart"));
    split->addWidget(chart);
    split->addWidget(lower);
    split->setStretchFactor(0, 2);
    split->setStretchFactor(1, 3);
    split->setChildrenCollapsible(false);
    // 320 of 800 pixels, matching the 2 : 3 stretch. WindowMemory may replace these sizes with
    // remembered ones.
    const int chartShare = 2 * 800 / 5;
    split->setSizes({chartShare, 800 - chartShare});

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(split);
    layout->addWidget(lblState);

    // The date edits are editable only for the custom range, and any range choice reloads.
    connect(cmbRange, qOverload<int>(&QComboBox::currentIndexChanged), this, [this](int index) {
        edtFrom->setEnabled(index == Custom);
        edtTo->setEnabled(index == Custom);
        reload();
    });
    connect(cmbServer, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] { reload(); });
    // The combo is refilled with its signals blocked, so each keystroke reloads exactly once,
    // here.
    connect(edtServerFilter, &QLineEdit::textChanged, this, [this] {
        fillServers();
        reload();
    });
    connect(btnReload, &QPushButton::clicked, this, &HistoryWindow::reload);
    connect(btnTsv, &QPushButton::clicked, this, [this] { exportTo(false); });
    connect(btnJson, &QPushButton::clicked, this, [this] { exportTo(true); });
    connect(lstIncidents, &QTableWidget::itemSelectionChanged, this, &HistoryWindow::showSelected);
    connect(chart, &HistoryChart::incidentClicked, this, &HistoryWindow::selectIncident);
    connect(deadlocks, &DeadlockPanel::exported, lblState, &QLabel::setText);
    for (auto *hint : {lblNoIncidents, deadlocks->lblEmpty})
        connect(hint, &EmptyRangeHint::rangeWanted, this, &HistoryWindow::showRangeHolding);
    // Lets eventFilter take Ctrl+C before the table handles it.
    lstIncidents->installEventFilter(this);
    for (const QKeySequence &keys : {QKeySequence(Qt::Key_Escape), QKeySequence(QKeySequence::Close)})
        connect(new QShortcut(keys, this), &QShortcut::activated, this, &QWidget::close);

    auto *memory = new WindowMemory(this, QStringLiteral("HistoryWindow"), QSize(1200, 800));
    for (QSplitter *splitter : {split, lower, detail})
        memory->remember(splitter);

}

// Returning true stops the table's own copy, so the clipboard gets header plus full TSV rows
// instead of cell text.
bool HistoryWindow::eventFilter(QObject *watched, QEvent *event)
{
    // Ctrl+C copies the selected incidents as TSV with the header, as the list does rows.
    if (watched == lstIncidents && event->type() == QEvent::KeyPress
        && static_cast<QKeyEvent *>(event)->matches(QKeySequence::Copy)) {
        QApplication::clipboard()->setText(incidentsTsv(true));
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void HistoryWindow::setRange(Range range)
{
    cmbRange->setCurrentIndex(range);
    reload();
}

QPair<QDateTime, QDateTime> HistoryWindow::range() const
{
    // One second ahead, so that records from the current second fall before the range end. The
    // presets are recomputed on every call, so they move with the clock.
    const QDateTime now = QDateTime::currentDateTimeUtc().addSecs(1);
    switch (Range(cmbRange->currentIndex())) {
    case LastHour: return {now.addSecs(-3600), now};
    case LastDay: return {now.addDays(-1), now};
    case LastWeek: return {now.addDays(-7), now};
    case Custom: break;
    }
    // The custom range is taken from the edits and converted to UTC.
    return {edtFrom->dateTime().toUTC(), edtTo->dateTime().toUTC()};
}

// Order matters here. The selection is remembered before the table is refilled. The read error is
// taken right after the incident query, before the later queries. The state line is written last
// so that it can report the failure or the counts.
void HistoryWindow::reload()
{
    const qint64 selected = selectedId();
    const auto [from, to] = range();
    // Preset ranges are mirrored into the disabled edits, so switching to Custom starts from the
    // range last shown.
    if (cmbRange->currentIndex() != Custom) {
        edtFrom->setDateTime(from.toLocalTime());
        edtTo->setDateTime(to.toLocalTime());
    }
    m_incidents = m_source->incidents(from, to, cmbServer->currentData().toString());
    // A read that failed is said, never shown as a quiet time.
    const QString readError = m_source->readError();
    // "All matching servers": the incidents of the servers the filter leaves.
    if (cmbServer->currentData().toString().isEmpty() && !edtServerFilter->text().trimmed().isEmpty()) {
        const QStringList matching = serversMatching(m_servers, edtServerFilter->text());
        m_incidents.erase(std::remove_if(m_incidents.begin(), m_incidents.end(),
                                         [&](const IncidentSummary &in) { return !matching.contains(in.server); }),
                          m_incidents.end());
    }
    {
        // Signals are blocked while the table is refilled and the old id is reselected, so
        // showSelected runs at most once. It runs below, and only when the selection could not be
        // kept, which clears the detail panes.
        const QSignalBlocker block(lstIncidents);
        fillIncidents();
        selectIncident(selected);
    }
    if (selectedId() != selected)
        showSelected();
    // Only an empty range looks back, up to lookBackDays before `from`, and the hint offers the
    // start of the last incident returned.
    const QVector<IncidentSummary> earlier =
        m_incidents.isEmpty() ? m_source->incidents(from.addDays(-EmptyRangeHint::lookBackDays), from, cmbServer->currentData().toString())
                              : QVector<IncidentSummary>();
    lblNoIncidents->update(m_incidents.isEmpty(), earlier.isEmpty() ? QDateTime() : earlier.last().first);
    chart->setData(chartData(*m_source, from, to, cmbServer->currentData().toString(), m_incidents));
    m_ranking->load(m_source, from, to, cmbServer->currentData().toString());
    deadlocks->load(*m_source, from, to, cmbServer->currentData().toString());
    if (!readError.isEmpty()) {
        lblState->setText(QStringLiteral("读取阻塞历史失败：%1").arg(oneLine(readError)));
        return;
    }
    const auto *team = dynamic_cast<const TeamStore *>(m_team.get());
    // A team source that is not a TeamStore counts as open. A TeamStore counts only once it is
    // open, and a local window only once its file is.
    if (m_team ? !team || team->isOpen() : m_local.isOpen()) {
        QString state = QStringLiteral("%1 至 %2：%3 次阻塞").arg(shownTime(from), shownTime(to)).arg(m_incidents.size());
        if (m_listedFrom > 0)
            state += QStringLiteral("（列出最近 %1 次）").arg(lstIncidents->rowCount());
        if (m_team)
            state += QStringLiteral("（团队历史 %1）").arg(m_path);
        // The retention note appears only for local history whose range starts before the oldest
        // kept record.
        if (const QDateTime cut = m_local.retainedSince(); !m_team && cut.isValid() && from < cut)
            state += QStringLiteral("（%1 之前的已按保留设置删除）").arg(shownTime(cut));
        lblState->setText(state);
    }
}

void HistoryWindow::fillIncidents()
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Only the newest listLimit incidents are listed, and m_listedFrom is the index of the first
    // listed one. With 620 incidents and a limit of 500, rows 0 to 499 hold incidents 120 to 619.
    m_listedFrom = std::max(0, int(m_incidents.size()) - listLimit);
    // Clearing to zero first drops every old item before the new rows are filled.
    lstIncidents->setRowCount(0);
    lstIncidents->setRowCount(int(m_incidents.size()) - m_listedFrom);
    for (int r = 0; r < lstIncidents->rowCount(); ++r) {
        const IncidentSummary &in = m_incidents.at(m_listedFrom + r);
        const QStringList texts = incidentCells(in, now);
        for (int c = 0; c < texts.size(); ++c)
            lstIncidents->setItem(r, c, new QTableWidgetItem(texts.at(c)));
        // selectedId and selectIncident identify rows by this id, not by row number.
        lstIncidents->item(r, 0)->setData(Qt::UserRole, in.id);
    }
    lstIncidents->resizeColumnsToContents();
    // The head's names give way to 对象, the last column; every cut text is whole in its tooltip.
    for (int c = 3; c <= 5; ++c)
        lstIncidents->setColumnWidth(c, std::min(lstIncidents->columnWidth(c), 160));
}

// Uses the row of the first selected cell, and returns 0 when nothing is selected.
qint64 HistoryWindow::selectedId() const
{
    const QList<QTableWidgetItem *> items = lstIncidents->selectedItems();
    return items.isEmpty() ? 0 : lstIncidents->item(items.first()->row(), 0)->data(Qt::UserRole).toLongLong();
}

void HistoryWindow::showSelected()
{
    // Cleared first, so an id the source no longer has leaves both panes empty.
    treChain->clear();
    txtStatements->clear();
    const std::optional<Incident> in = m_source->incident(selectedId());
    if (!in)
        return;
    treChain->showChain(in->peakChain);
    QString text;
    for (const IncidentSession &s : in->sessions)
        for (const QString &statement : s.statements)
            text += QStringLiteral("-- %1  %2  %3\n%4\n\n").arg(s.spid).arg(s.login, s.program, statement);
    txtStatements->setPlainText(text);
}

// The server is switched silently, so only setCustomRange reloads. That reload covers ten minutes
// either side of the incident, and the id is then selected in the new list. A server the filter
// hides stays unselected, and the current one is kept.
void HistoryWindow::showIncident(qint64 id)
{
    const std::optional<Incident> in = m_source->incident(id);
    if (!in)
        return;
    const int server = cmbServer->findData(in->server);
    if (server >= 0) {
        const QSignalBlocker blockServer(cmbServer);
        cmbServer->setCurrentIndex(server);
    }
    setCustomRange(in->first.addSecs(-600), in->last.addSecs(600));
    selectIncident(id);
}

void HistoryWindow::showRangeHolding(const QDateTime &time)
{
    // Times within the last week, with a minute's margin, use the week preset. Older times get a
    // custom range from an hour before them up to now. A time 30 days back therefore shows 30 days
    // and one hour.
    if (time >= QDateTime::currentDateTimeUtc().addDays(-7).addSecs(60)) {
        setRange(LastWeek);
        return;
    }
    setCustomRange(time.addSecs(-3600), QDateTime::currentDateTimeUtc());
}

void HistoryWindow::setCustomRange(const QDateTime &from, const QDateTime &to)
{
    {
        // Blocked so that the index change does not reload early. The edits are enabled here
        // instead, as the handler would do, and reload runs once at the end.
        const QSignalBlocker block(cmbRange);
        cmbRange->setCurrentIndex(Custom);
    }
    edtFrom->setEnabled(true);
    edtTo->setEnabled(true);
    edtFrom->setDateTime(from.toLocalTime());
    edtTo->setDateTime(to.toLocalTime());
    reload();
}

// Id 0 never matches. Only listed rows are searched, so an incident beyond the list limit reports
// false and stays unselected.
bool HistoryWindow::selectIncident(qint64 id)
{
    for (int r = 0; id != 0 && r < lstIncidents->rowCount(); ++r)
        if (lstIncidents->item(r, 0)->data(Qt::UserRole).toLongLong() == id) {
            lstIncidents->selectRow(r);
            lstIncidents->scrollToItem(lstIncidents->item(r, 0));
            return true;
        }
    return false;
}

QString HistoryWindow::incidentsTsv(bool selectedOnly) const
{
    QSet<int> rows;
    // selectedItems returns every selected cell. The set keeps each row once, and m_listedFrom
    // turns table rows into indices of m_incidents.
    for (const QTableWidgetItem *item : lstIncidents->selectedItems())
        rows.insert(m_listedFrom + item->row());
    // The header is always written, even when no rows match.
    QByteArray out = tsvLine(incidentTsvHeader());
    for (int r = 0; r < m_incidents.size(); ++r)
        if (!selectedOnly || rows.contains(r))
            out += tsvLine(incidentTsvFields(m_incidents.at(r)));
    return QString::fromUtf8(out);
}

// Covers every incident of the range, including those beyond the list limit. `from` and `to` are
// computed again at export time.
QByteArray HistoryWindow::rangeJson() const
{
    QJsonArray array;
    for (const IncidentSummary &in : m_incidents)
        array.append(summaryJson(in));
    const auto [from, to] = range();
    return QJsonDocument(QJsonObject{{"from", shownTime(from)}, {"to", shownTime(to)}, {"incidents", array}}).toJson();
}

QByteArray HistoryWindow::selectedIncidentJson() const
{
    // Empty when nothing is selected or the source no longer has the incident.
    const std::optional<Incident> in = m_source->incident(selectedId());
    return in ? QJsonDocument(incidentJson(*in)).toJson() : QByteArray();
}

void HistoryWindow::exportTo(bool json)
{
    // A selection narrows the export. For JSON, only the first selected incident is written in
    // full. For TSV, the selected rows are written. Without a selection, the whole range is
    // exported.
    const bool one = selectedId() != 0;
    const qint64 id = selectedId();
    const QString proposed = one ? QStringLiteral("morvane-incident-%1").arg(id) : QStringLiteral("morvane-history");
    const QString name = chooseSaveFile(
        this, one ? QStringLiteral("导出所选阻塞事件") : QStringLiteral("导出这段时间的阻塞事件"),
        proposed + (json ? QStringLiteral(".json") : QStringLiteral(".tsv")),
        json ? QStringLiteral("JSON (*.json)") : QStringLiteral("TSV (*.tsv)"));
    // An empty name means the dialog was cancelled, so nothing is written.
    if (name.isEmpty())
        return;
    QFile file(name);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        lblState->setText(QStringLiteral("无法写入 %1：%2").arg(name, file.errorString()));
        return;
    }
    file.write(json ? (one ? selectedIncidentJson() : rangeJson()) : incidentsTsv(one).toUtf8());
    lblState->setText(QStringLiteral("已导出到 %1").arg(name));
}
