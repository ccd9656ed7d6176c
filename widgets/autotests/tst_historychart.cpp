/*
 * Checks the history chart's axis scales, its series colours, hover text and incident clicks, the
 * incident duration text and ranking cells, and the history window's list across reloads, range
 * changes, export and an empty range. It also checks the tooltip helper for cut cells and the file
 * dialog's column proxy. Window tests first point XDG_STATE_HOME at a temporary folder, then fill
 * a SQLite file with writeSyntheticHistory, so each reads only the incidents it wrote. Chart tests
 * build ChartData by hand; a timeline point whose second field is false marks a failed read.
 */
#include "elidedtips.h"
#include "emptyrangehint.h"
#include "historychart.h"
#include "historywindow.h"
#include "incidentcells.h"
#include "modalcloser.h"
#include "savefile.h"
#include "recordedchain.h"
#include "synthetichistory.h"

#include <QComboBox>
#include <QDateTimeEdit>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QRegularExpression>
#include <QPushButton>
#include <QGuiApplication>
#include <QLabel>
#include <QLineSeries>
#include <QScreen>
#include <QSignalSpy>
#include <QSplitter>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolTip>
#include <QTreeWidget>
#include <QValueAxis>

// The history window's timeline as a widget of its own, and the history window's list
// across reloads, on a full-HD screen.
class tst_HistoryChart : public QObject
{
    Q_OBJECT

private slots:
    void scales_data();
    void scales();
    void countsGetWholeTicksWithHeadroom();
    void bothSeriesShowOnSteadyData();
    void hoverAndClickNameTheIncident();
    void openIncidentRunsToNow_data();
    void openIncidentRunsToNow();
    void selectionSurvivesAReload();
    void fitsAFullHdScreen();
    void rankingReadsAsDurationsWithSharedRanks();
    void cutCellsShowTheirWholeText();
    void exportProposesTheIncidentInTheLastFolder();
    void anEmptyRangeOffersTheLatestBeforeIt();
    void fileDialogColumnsReadChinese();

private:
    // Builds a summary on server db1 with a peak of two blocked sessions; the wait peak keeps its
    // default, so a caller that needs one sets it afterwards.
    static IncidentSummary incident(qint64 id, const QDateTime &first, const QDateTime &last, bool open = false);
};

IncidentSummary tst_HistoryChart::incident(qint64 id, const QDateTime &first, const QDateTime &last, bool open)
{
    IncidentSummary in;
    in.id = id;
    in.server = QStringLiteral("db1");
    in.first = first;
    in.last = last;
    in.open = open;
    in.peakBlocked = 2;
    return in;
}

void tst_HistoryChart::scales_data()
{
    QTest::addColumn<bool>("count");
    QTest::addColumn<double>("peak");
    QTest::addColumn<double>("max");
    QTest::addColumn<double>("step");
    // Each row must leave the peak strictly below the top and keep at most nine ticks: eight
    // blocked goes to 10 in steps of 2, and a peak already on a tick, as 20 s of wait, still moves
    // up a step to 25.
    QTest::newRow("nothing-blocked") << true << 0.0 << 1.0 << 1.0;
    QTest::newRow("one-blocked") << true << 1.0 << 2.0 << 1.0;
    QTest::newRow("four-blocked") << true << 4.0 << 5.0 << 1.0;
    QTest::newRow("eight-blocked-steps-of-two") << true << 8.0 << 10.0 << 2.0;
    QTest::newRow("thirty-seven-blocked") << true << 37.0 << 40.0 << 5.0;
    QTest::newRow("a-hundred-blocked") << true << 100.0 << 120.0 << 20.0;
    // Wait rows step by tenths below one second: 0.35 rounds up to 0.4, and no wait at all still
    // gets 0.1 so the axis has a span.
    QTest::newRow("no-wait") << false << 0.0 << 0.1 << 0.1;
    QTest::newRow("wait-under-a-second") << false << 0.35 << 0.4 << 0.1;
    QTest::newRow("wait-twelve-seconds") << false << 12.3 << 14.0 << 2.0;
    QTest::newRow("wait-on-a-tick") << false << 20.0 << 25.0 << 5.0;
}

void tst_HistoryChart::scales()
{
    QFETCH(bool, count);
    QFETCH(double, peak);
    QFETCH(double, max);
    QFETCH(double, step);
    // The count column picks the scale under test: whole-number steps for blocked counts, finer
    // steps for measured waits.
    const AxisScale scale = count ? countScale(peak) : measureScale(peak);
    QCOMPARE(scale.max, max);
    QCOMPARE(scale.step, step);
    QVERIFY(scale.max > peak);
    QVERIFY(scale.tickCount() <= 9);
}

void tst_HistoryChart::countsGetWholeTicksWithHeadroom()
{
    // Four blocked sessions: ticks 0…5 a whole session apart, the line at 4 of 5.
    const QDateTime t0 = QDateTime::currentDateTimeUtc().addSecs(-3600);
    // The first two fields are the range; the three lists after them start empty and timeline
    // points are appended below.
    ChartData data{t0, t0.addSecs(3600), {}, {}, {}};
    for (int i = 0; i < 60; ++i)
        data.timeline << TimelinePoint{t0.addSecs(60 * i), true, 4, 9000};
    HistoryChart chart;
    chart.setData(data);
    QCOMPARE(chart.countAxis()->min(), 0.0);
    QCOMPARE(chart.countAxis()->max(), 5.0);
    QCOMPARE(chart.countAxis()->tickCount(), 6);
    QCOMPARE(chart.countAxis()->labelFormat(), QStringLiteral("%d"));
    QCOMPARE(chart.waitAxis()->max(), 10.0);
    // Nothing recorded: 0 and 1, never five ticks labelled 0 0 0 0 1.
    chart.setData({t0, t0.addSecs(3600), {}, {}, {}});
    QCOMPARE(chart.countAxis()->max(), 1.0);
    QCOMPARE(chart.countAxis()->tickCount(), 2);
}

void tst_HistoryChart::bothSeriesShowOnSteadyData()
{
    // Four blocked and a wait of four seconds: both lines on the same height of the plot.
    const QDateTime t0 = QDateTime::currentDateTimeUtc().addSecs(-3600);
    ChartData data{t0, t0.addSecs(3600), {}, {}, {}};
    // 61 points, both ends included, so the lines cross the whole hour.
    for (int i = 0; i <= 60; ++i)
        data.timeline << TimelinePoint{t0.addSecs(60 * i), true, 4, 4000};
    HistoryChart chart;
    chart.resize(900, 400);
    chart.setData(data);
    chart.show();
    QVERIFY(QTest::qWaitForWindowExposed(&chart));
    QColor blocked, wait;
    for (QAbstractSeries *series : chart.chart()->series())
        if (auto *line = qobject_cast<QLineSeries *>(series); line && series->type() == QAbstractSeries::SeriesTypeLine) {
            (line->name().startsWith(QStringLiteral("被阻塞")) ? blocked : wait) = line->pen().color();
            QVERIFY2(line->name().contains(QStringLiteral("（")), qPrintable(line->name())); // its unit
        }
    QVERIFY(blocked.isValid() && wait.isValid());
    const QImage image = chart.grab().toImage();
    int blockedPixels = 0, waitPixels = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            // Alpha is masked off so a pixel counts when its RGB equals the pen colour;
            // anti-aliased edges in blended colours count for neither.
            const QRgb p = image.pixel(x, y) & 0xffffff;
            blockedPixels += p == (blocked.rgb() & 0xffffff);
            waitPixels += p == (wait.rgb() & 0xffffff);
        }
    // If one line were drawn over the other at the same height, the hidden one's count would fall
    // near zero.
    QVERIFY2(blockedPixels > 200, qPrintable(QString::number(blockedPixels)));
    QVERIFY2(waitPixels > 100, qPrintable(QString::number(waitPixels)));
}

void tst_HistoryChart::hoverAndClickNameTheIncident()
{
    // A three-minute incident in a day: still a span the mouse can find.
    const QDateTime to = QDateTime::currentDateTimeUtc();
    const QDateTime from = to.addDays(-1);
    // Noon of the day shown; 86400 s over a chart at most 1100 px wide is at least 78 s a pixel,
    // so the 180 s span covers about two pixels.
    const QDateTime began = from.addSecs(12 * 3600);
    ChartData data{from, to, {}, {}, {incident(7, began, began.addSecs(180))}};
    // Points at 0, 60 and 120 s into the incident; the last, marked false, is a failed read.
    data.timeline << TimelinePoint{began, true, 2, 1500} << TimelinePoint{began.addSecs(60), true, 4, 61000}
                  << TimelinePoint{began.addSecs(120), false, 0, 0};
    HistoryChart chart;
    chart.resize(1100, 400);
    chart.setData(data);
    chart.show();
    QVERIFY(QTest::qWaitForWindowExposed(&chart));
    // 90 s falls inside the 180 s span; a minute before it and four hours after it fall outside,
    // giving 0.
    QCOMPARE(chart.incidentAt(began.addSecs(90)), 7);
    QCOMPARE(chart.incidentAt(began.addSecs(-60)), 0);
    QCOMPARE(chart.incidentAt(began.addSecs(4 * 3600)), 0);
    // 50 s in is 10 s from the 60 s point and 50 s from the first, so the text carries the 60 s
    // values: four blocked and 61000 ms, shown as 1 min 1 s.
    const QString text = chart.textAt(began.addSecs(50));
    QVERIFY2(text.contains(QStringLiteral("被阻塞会话：4")) && text.contains(QStringLiteral("最长等待：1 分 1 秒"))
                 && text.contains(QStringLiteral("阻塞事件 7")),
             qPrintable(text));
    // 125 s in lies nearest the 120 s point, whose failed read the text reports.
    QVERIFY(chart.textAt(began.addSecs(125)).contains(QStringLiteral("读取失败")));

    // A click on the span, however thin three minutes are, reports the incident.
    QSignalSpy clicked(&chart, &HistoryChart::incidentClicked);
    QAbstractSeries *series = nullptr;
    for (QAbstractSeries *s : chart.chart()->series())
        if (s->name().startsWith(QStringLiteral("被阻塞")))
            series = s;
    // The incident's middle, in epoch milliseconds against the blocked series' axes, goes to chart
    // position, then scene, then view coordinates.
    const QPointF scene = chart.chart()->mapToScene(
        chart.chart()->mapToPosition(QPointF(double(began.addSecs(90).toMSecsSinceEpoch()), 1), series));
    const QPoint at = chart.mapFromScene(scene);
    // The round trip is checked before clicking, so a wrong click can be told apart from a wrong
    // mapping.
    QCOMPARE(chart.incidentAt(chart.timeAt(at)), 7);
    QTest::mouseClick(chart.viewport(), Qt::LeftButton, {}, at);
    QCOMPARE(clicked.size(), 1);
    QCOMPARE(clicked.first().first().toLongLong(), 7);
}

void tst_HistoryChart::openIncidentRunsToNow_data()
{
    QTest::addColumn<int>("sinceFirst");
    QTest::addColumn<int>("sinceLast");
    QTest::addColumn<int>("peakWaitMs");
    QTest::addColumn<bool>("open");
    QTest::addColumn<QString>("duration");
    // Open: the duration runs from first sight to now, 63 s as 1 min 3 s, and the 15 s peak wait
    // seen 1 s ago is shown grown by that second to 16.0 s.
    QTest::newRow("open-victims-waited-before-it-began") << 63 << 1 << 15000 << true
                                                         << QStringLiteral("进行中，已 1 分 3 秒（最长等待已 16.0 秒）");
    // With nothing waited, no wait clause is added.
    QTest::newRow("open-just-seen") << 0 << 0 << 0 << true << QStringLiteral("进行中，已 0 毫秒");
    // Closed: only first to last counts, 400 − 310 = 90 s, and no wait clause appears despite the
    // 20 s peak.
    QTest::newRow("closed") << 400 << 310 << 20000 << false << QStringLiteral("1 分 30 秒");
}

void tst_HistoryChart::openIncidentRunsToNow()
{
    QFETCH(int, sinceFirst);
    QFETCH(int, sinceLast);
    QFETCH(int, peakWaitMs);
    QFETCH(bool, open);
    // A fixed instant passed as now keeps the durations off the test's clock.
    const QDateTime now = QDateTime::fromString(QStringLiteral("2026-12-13T10:00:00Z"), Qt::ISODate);
    IncidentSummary in = incident(1, now.addSecs(-sinceFirst), now.addSecs(-sinceLast), open);
    in.peakWaitMs = peakWaitMs;
    QTEST(incidentDuration(in, now), "duration");
    // The incident list's third cell shows exactly this duration text.
    QCOMPARE(incidentCells(in, now).at(2), incidentDuration(in, now));
}

void tst_HistoryChart::selectionSurvivesAReload()
{
    QTemporaryDir state;
    // Any state the window saves goes to this temporary folder.
    qputenv("XDG_STATE_HOME", QFile::encodeName(state.path()));
    const QString path = state.filePath(QStringLiteral("history.sqlite"));
    QString error;
    // A day's worth ending now, 20 incidents; more than three must be listed for row 2 to exist.
    QVERIFY2(writeSyntheticHistory(path, QDateTime::currentDateTimeUtc(), 1, 20, 2, &error), qPrintable(error));
    HistoryWindow history(path);
    QVERIFY(history.lstIncidents->rowCount() > 3);
    history.lstIncidents->selectRow(2);
    // The id is taken from the cell's user data, since after the range changes the row may move.
    const qint64 id = history.lstIncidents->item(2, 0)->data(Qt::UserRole).toLongLong();
    // The head item's pointer is kept to prove the tree is not rebuilt by the reload.
    QTreeWidgetItem *head = history.treChain->topLevelItem(0);
    QVERIFY(head);
    history.reload();
    QCOMPARE(history.lstIncidents->selectedItems().first()->row(), 2);
    // The chain pane was kept as it was, not read again.
    QCOMPARE(history.treChain->topLevelItem(0), head);
    // A wider range still lists it: still selected, and the greyed boxes show that range.
    history.setRange(HistoryWindow::LastWeek);
    const QList<QTableWidgetItem *> selected = history.lstIncidents->selectedItems();
    QVERIFY(!selected.isEmpty());
    QCOMPARE(history.lstIncidents->item(selected.first()->row(), 0)->data(Qt::UserRole).toLongLong(), id);
    // A preset range greys the boxes; they show its bounds in local time, checked to within two
    // minutes.
    QVERIFY(!history.edtFrom->isEnabled());
    QVERIFY(qAbs(history.edtFrom->dateTime().secsTo(QDateTime::currentDateTime().addDays(-7))) < 120);
    QVERIFY(qAbs(history.edtTo->dateTime().secsTo(QDateTime::currentDateTime())) < 120);
}

void tst_HistoryChart::fitsAFullHdScreen()
{
    QTemporaryDir state;
    qputenv("XDG_STATE_HOME", QFile::encodeName(state.path()));
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // Needs a screen whose available area is exactly 1920 by 1080; on any other the test fails
    // here.
    QCOMPARE(screen.size(), QSize(1920, 1080));
    // A file that does not exist, so the window opens with no history.
    HistoryWindow history(state.filePath(QStringLiteral("none.sqlite")));
    history.show();
    QVERIFY(QTest::qWaitForWindowExposed(&history));
    // The whole frame, title bar included, must lie on screen and measure 1200 by 800.
    QVERIFY(screen.contains(history.frameGeometry()));
    QCOMPARE(history.frameGeometry().size(), QSize(1200, 800));
    // The chart takes a fair share of the window's height.
    QVERIFY2(history.chart->height() >= 250, qPrintable(QString::number(history.chart->height())));
}

void tst_HistoryChart::rankingReadsAsDurationsWithSharedRanks()
{
    // A source whose only content is four ranking rows, each a name, a duration in seconds and a
    // third number.
    struct Ranked : HistorySource
    {
        QVector<IncidentSummary> incidents(const QDateTime &, const QDateTime &, const QString &) const override { return {}; }
        std::optional<Incident> incident(qint64) const override { return std::nullopt; }
        QVector<TimelinePoint> timeline(const QDateTime &, const QDateTime &, const QString &) const override { return {}; }
        QVector<RankingRow> ranking(Grouping, const QDateTime &, const QDateTime &, const QString &) const override
        {
            // 258.4 s reads 4 min 18 s; 100.2 and 99.6 both read 1 min 40 s, so they share rank 2
            // and the next rank is 4; 7 s keeps one decimal.
            return {{QStringLiteral("jdbc"), 258.4, 3}, {QStringLiteral("订单服务"), 100.2, 2},
                    {QStringLiteral("sync"), 99.6, 1}, {QStringLiteral("sqlcmd"), 7, 1}};
        }
        QStringList servers() const override { return {}; }
        QVector<StoredServerEvent> serverEvents(const QDateTime &, const QDateTime &, const QString &, bool) const override
        {
            return {};
        }
    };
    HistoryWindow history(std::make_unique<Ranked>(), QStringLiteral("test"));
    QTableWidget *list = history.lstRanking;
    QCOMPARE(list->rowCount(), 4);
    QStringList ranks, amounts;
    for (int r = 0; r < list->rowCount(); ++r) {
        ranks << list->item(r, 0)->text();
        amounts << list->item(r, 1)->text();
        // Every amount sits right-aligned so the durations line up.
        QCOMPARE(Qt::Alignment(list->item(r, 1)->textAlignment()), Qt::AlignRight | Qt::AlignVCenter);
    }
    QCOMPARE(ranks, (QStringList{"1", "2", "2", "4"}));
    QCOMPARE(amounts, (QStringList{"4 分 18 秒", "1 分 40 秒", "1 分 40 秒", "7.0 秒"}));
}

void tst_HistoryChart::cutCellsShowTheirWholeText()
{
    QTableWidget table(1, 2);
    const QString cause = QStringLiteral("空闲 25 分 17 秒，2 个未提交的事务；最早的事务已开始 25 分 31 秒");
    table.setItem(0, 0, new QTableWidgetItem(cause));
    table.setItem(0, 1, new QTableWidgetItem(QStringLiteral("53")));
    // 80 px cuts the long cause but holds 53 whole.
    table.setColumnWidth(0, 80);
    table.setColumnWidth(1, 80);
    ElidedTips::install(&table);
    table.resize(400, 200);
    table.show();
    QVERIFY(QTest::qWaitForWindowExposed(&table));
    // Sends the viewport the tooltip event a hover at the cell's centre would, and reads back what
    // QToolTip shows, or an empty string if no tip is up.
    const auto hover = [&table](int column) {
        const QPoint at = table.visualRect(table.model()->index(0, column)).center();
        QHelpEvent help(QEvent::ToolTip, at, table.viewport()->mapToGlobal(at));
        QCoreApplication::sendEvent(table.viewport(), &help);
        return QToolTip::isVisible() ? QToolTip::text() : QString();
    };
    // Column 1 is asked first, so a tip left showing from column 0 cannot be read as its answer.
    QCOMPARE(hover(1), QString());
    QCOMPARE(hover(0), cause);
}

void tst_HistoryChart::exportProposesTheIncidentInTheLastFolder()
{
    QTemporaryDir state;
    qputenv("XDG_STATE_HOME", QFile::encodeName(state.path()));
    const QString path = state.filePath(QStringLiteral("history.sqlite"));
    QString error;
    QVERIFY2(writeSyntheticHistory(path, QDateTime::currentDateTimeUtc(), 1, 5, 1, &error), qPrintable(error));
    QVERIFY(QDir(state.path()).mkpath(QStringLiteral("earlier")) && QDir(state.path()).mkpath(QStringLiteral("chosen")));
    // The remembered folder becomes earlier, where the dialog must open.
    rememberSaveFolder(state.filePath(QStringLiteral("earlier/old.tsv")));
    HistoryWindow history(path);
    history.lstIncidents->selectRow(0);
    const qint64 id = history.lstIncidents->item(0, 0)->data(Qt::UserRole).toLongLong();
    QString openedIn, proposed;
    const QString target = state.filePath(QStringLiteral("chosen/one.json"));
    // Registered before the click, since the dialog comes up while the click is handled; it
    // records where the dialog opened and what name it proposed, then picks a file in another
    // folder and accepts.
    whenModalShown([&](QWidget *modal) {
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        QVERIFY(dialog);
        openedIn = dialog->directory().absolutePath();
        proposed = QFileInfo(dialog->selectedFiles().value(0)).fileName();
        dialog->selectFile(target);
        static_cast<QDialog *>(dialog)->accept();
    });
    history.findChild<QPushButton *>(QStringLiteral("btnExportJson"))->click();
    QCOMPARE(openedIn, state.filePath(QStringLiteral("earlier")));
    // The proposed name carries the selected incident's id.
    QCOMPARE(proposed, QStringLiteral("morvane-incident-%1.json").arg(id));
    QVERIFY(QFile::exists(target));
    QCOMPARE(history.lblState->text(), QStringLiteral("已导出到 %1").arg(target));
    // Accepting moves the remembered folder to where the file was saved.
    QCOMPARE(saveFolder(), state.filePath(QStringLiteral("chosen")));
}

void tst_HistoryChart::anEmptyRangeOffersTheLatestBeforeIt()
{
    QTemporaryDir state;
    qputenv("XDG_STATE_HOME", QFile::encodeName(state.path()));
    const QString path = state.filePath(QStringLiteral("history.sqlite"));
    QString error;
    // Every incident two to three days ago: none in the default 24 hours.
    QVERIFY2(writeSyntheticHistory(path, QDateTime::currentDateTimeUtc().addDays(-2), 1, 6, 1, &error), qPrintable(error));
    HistoryWindow history(path);
    // Shown, since isVisible on the hint is false in any window that is not shown.
    history.show();
    QVERIFY(QTest::qWaitForWindowExposed(&history));
    QCOMPARE(history.lstIncidents->rowCount(), 0);
    EmptyRangeHint *hint = history.lblNoIncidents;
    QVERIFY(hint->isVisible());
    QVERIFY2(hint->text().startsWith(QStringLiteral("此范围内没有阻塞事件（最近一次 ")), qPrintable(hint->text()));
    // The link is emitted as a click would; the window moves to the last week and finds all six.
    emit hint->linkActivated(QStringLiteral("#"));
    QCOMPARE(history.cmbRange->currentIndex(), int(HistoryWindow::LastWeek));
    QCOMPARE(history.lstIncidents->rowCount(), 6);
    QVERIFY(!hint->isVisible());
}

void tst_HistoryChart::fileDialogColumnsReadChinese()
{
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("exports")));
    // An empty file beside a folder gives one row of each type.
    QFile file(dir.filePath(QStringLiteral("incident1.json")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QFileSystemModel files;
    FileColumns columns;
    columns.setSourceModel(&files);
    // The proxy's root comes from mapping the source model's root.
    const QModelIndex root = columns.mapFromSource(files.setRootPath(dir.path()));
    // The file system model fills in its rows later, so the count is retried until both appear.
    QTRY_COMPARE(columns.rowCount(root), 2);
    QStringList types;
    for (int r = 0; r < 2; ++r) {
        types << columns.index(r, 2, root).data().toString();
        // Column 3 shows a date as four-digit year, month, day, hour and minute, without seconds.
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d$"))
                     .match(columns.index(r, 3, root).data().toString()).hasMatch(),
                 qPrintable(columns.index(r, 3, root).data().toString()));
    }
    // Sorted, since the two rows' order is not fixed here.
    types.sort();
    QCOMPARE(types, (QStringList{"json 文件", "文件夹"}));
    // Row 0's name matches the source's row 0, so the proxy keeps names and row order.
    QCOMPARE(columns.index(0, 0, root).data().toString(), files.index(0, 0, files.index(dir.path())).data().toString());
}

QTEST_MAIN(tst_HistoryChart)
#include "tst_historychart.moc"
