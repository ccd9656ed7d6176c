/*
 * Checks the chain view's cause and locked-object columns and the SessionDetail pane below it,
 * using one window opened on a StandinServer started with --demo. initTestCase opens the window
 * once and fails if any modal appears during the first query, so both tests share that window and
 * its selection. nodeIndex turns a spid into a tree index. The tests then compare the
 * ChainTreeModel columns, the BlockingSample that WindowRecorder builds from the same snapshot,
 * the pane's summary, statement and lock list, and PlanPane's marks. Each test begins by clicking
 * btnChainView.
 */
#include "Unit1.h"
#include "blockingsample.h"
#include "chaintreemodel.h"
#include "chainview.h"
#include "livequery.h"
#include "modalcloser.h"
#include "planpane.h"
#include "plantreemodel.h"
#include "resultset.h"
#include "report.h"
#include "sessiondetail.h"
#include "standinserver.h"
#include "windowrecorder.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QRegularExpression>
#include <QTest>
#include <QTextBlock>
#include <QAbstractProxyModel>
#include <QTabWidget>
#include <QTreeView>
#include <QFontDatabase>

#include <memory>

// The chain view's new columns and the detail pane below it, against the demo.
class tst_SessionDetail : public QObject
{
    Q_OBJECT

private slots:
    // Runs once, so both tests use the rows of the same first query until a test refreshes.
    void initTestCase();
    void cleanupTestCase();
    void paneShowsCauseStatementAndLocks();
    void planTabMarksTheOperatorsOnTheLockedObject();

private:
    // Column-0 index of the row whose column 1 shows `spid`, or an invalid index when none does.
    QModelIndex nodeIndex(qint64 spid) const;

    // Released in cleanupTestCase, before m_standin goes with the test object.
    std::unique_ptr<TForm1> m_form;
    StandinServer m_standin;
};

void tst_SessionDetail::initTestCase()
{
    QString error;
    QVERIFY2(m_standin.start(QStringLiteral("--demo"), &error), qPrintable(error));
    m_form = std::make_unique<TForm1>();
    m_form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
    m_form->Edit1->setText(m_standin.address());
    bool errorShown = false;
    // Any modal, such as an error box, is closed and recorded so the wait below is not blocked.
    ModalWatch watch([&errorShown](QWidget *modal) {
        errorShown = true;
        modal->close();
    });
    m_form->Button1->click();
    // The demo's first query is given up to 60 s.
    QVERIFY(QTest::qWaitFor([this] { return !m_form->live->isRunning(); }, 60000));
    // Lets a modal queued by the finished query show, and be recorded, before the check.
    QCoreApplication::processEvents();
    QVERIFY(!errorShown && m_form->qry->isOpen());
}

void tst_SessionDetail::cleanupTestCase()
{
    m_form.reset();
}

QModelIndex tst_SessionDetail::nodeIndex(qint64 spid) const
{
    const ChainTreeModel *model = m_form->chainModel;
    // Searches the display text of column 1 in every level of the tree for an exact match and
    // stops at the first.
    const QModelIndexList found = model->match(model->index(0, 1), Qt::DisplayRole, QString::number(spid), 1,
                                               Qt::MatchExactly | Qt::MatchRecursive);
    return found.isEmpty() ? QModelIndex() : found.first().siblingAtColumn(0);
}

void tst_SessionDetail::paneShowsCauseStatementAndLocks()
{
    m_form->btnChainView->click();
    ChainTreeModel *model = m_form->chainModel;
    // The columns are found by their headings, so reordering them does not break the test, but the
    // locked object must come right after the cause.
    const int causeColumn = int(ChainTreeModel::headings().indexOf(QStringLiteral("原因")));
    const int objectColumn = int(ChainTreeModel::headings().indexOf(QStringLiteral("锁定对象")));
    QVERIFY(causeColumn > 0 && objectColumn == causeColumn + 1);

    // The head idles in an old transaction; its victim waits on a named key.
    const QModelIndex head = nodeIndex(53);
    QVERIFY(head.isValid());
    QCOMPARE(model->data(head.siblingAtColumn(causeColumn)).toString(),
             QStringLiteral("空闲 25 分 17 秒，2 个未提交的事务；最早的事务已开始 25 分 31 秒"));
    QCOMPARE(model->data(nodeIndex(54).siblingAtColumn(objectColumn)).toString(),
             QStringLiteral("ERP.dbo.订单 (PK_订单) 键"));
    QVERIFY(model->data(nodeIndex(54).siblingAtColumn(causeColumn)).toString().isEmpty());

    // The window's own snapshot goes to the history with the same names and causes.
    const BlockingSample sample = WindowRecorder::sampleOf(*m_form->qry, model->forest(), m_standin.address(),
                                                           &model->snapshot());
    // Keyed by spid; value() on a missing spid gives an empty session, which fails the string
    // checks.
    QMap<qint64, SampledSession> sessions;
    for (const SampledSession &s : sample.sessions)
        sessions.insert(s.spid, s);
    QCOMPARE(sessions.value(54).object, QStringLiteral("ERP.dbo.订单 (PK_订单) 键"));
    QCOMPARE(sessions.value(53).cause, model->data(head.siblingAtColumn(causeColumn)).toString());
    // A cause is given only for the head and a locked object only for the victim.
    QVERIFY(sessions.value(53).object.isEmpty() && sessions.value(54).cause.isEmpty());

    // Selecting the head fills the pane below the tree.
    m_form->chainView->setCurrentIndex(head);
    auto *detail = m_form->findChild<SessionDetail *>(QStringLiteral("sessionDetail"));
    QVERIFY(detail && detail->isVisible());
    // The pane's top is at or below the tree's bottom edge.
    QVERIFY(detail->geometry().top() >= m_form->chainView->geometry().bottom());
    const QString summary = detail->findChild<QLabel *>(QStringLiteral("lblDetail"))->text();
    QVERIFY2(summary.contains(QStringLiteral("原因：空闲 25 分 17 秒")), qPrintable(summary));
    QVERIFY2(summary.contains(QStringLiteral("事务开始于 2026-12-13 08:46:58")), qPrintable(summary));
    QVERIFY2(summary.contains(QStringLiteral("隔离级别：已提交读")), qPrintable(summary));
    auto *statement = detail->findChild<QPlainTextEdit *>(QStringLiteral("txtDetailStatement"));
    QVERIFY(statement->toPlainText().startsWith(QStringLiteral("begin tran\nupdate 订单")));
    QCOMPARE(statement->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    // The system's fixed font, whatever fontconfig says of the font it resolves to.
    const QString fixedFamily = QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
    QCOMPARE(statement->font().family(), fixedFamily);

    // 查看锁 reads the head's locks on the worker and groups them.
    QSignalSpy shown(detail, &SessionDetail::locksShown);
    detail->findChild<QPushButton *>(QStringLiteral("btnLocks"))->click();
    QVERIFY(shown.wait(30000));
    auto *locksView = detail->findChild<QPlainTextEdit *>(QStringLiteral("txtLocks"));
    QCOMPARE(locksView->font().family(), fixedFamily);
    const QString locks = locksView->toPlainText();
    const QStringList lines = locks.split(QLatin1Char('\n'));
    // simplified() turns tabs and runs of spaces into single spaces, so
    // "ERP\tDATABASE\tS\tGRANT\t1" matches {"ERP", "DATABASE", "S", "GRANT", "1"}.
    const auto has = [&lines](const QStringList &cells) {
        return std::any_of(lines.begin(), lines.end(), [&cells](const QString &line) {
            return line.simplified() == cells.join(QLatin1Char(' '));
        });
    };
    QVERIFY2(has({"ERP", "dbo.订单", "(PK_订单)", "KEY", "X", "GRANT", "1"}), qPrintable(locks));
    QVERIFY2(has({"ERP", "dbo.订单", "OBJECT", "IX", "GRANT", "1"}), qPrintable(locks));
    QVERIFY2(has({"ERP", "DATABASE", "S", "GRANT", "1"}), qPrintable(locks));
    // Columns line up on the screen, whatever font draws the Chinese: every cell starts
    // at the same x as its heading.
    locksView->resize(900, 300);
    // Cell c starts after the c-th tab: cell 0 at offset 0, cell 2 one past the second tab. The
    // result is the cursor's x in pixels.
    const auto cellLeft = [locksView](int line, int cell) {
        const QTextBlock block = locksView->document()->findBlockByNumber(line);
        int offset = 0;
        for (int c = 0; c < cell; ++c)
            offset = int(block.text().indexOf(QLatin1Char('\t'), offset)) + 1;
        QTextCursor cursor(block);
        cursor.setPosition(block.position() + offset);
        return locksView->cursorRect(cursor).left();
    };
    for (int cell = 1; cell < 6; ++cell)
        for (int line = 1; line <= 3; ++line)
            QCOMPARE(cellLeft(line, cell), cellLeft(0, cell));
    // The summary counts 3 locks and gives the time they were read as hh:mm:ss.
    QVERIFY2(locks.contains(QRegularExpression(QStringLiteral("共 3 个锁（\\d\\d:\\d\\d:\\d\\d 读取）。"))), qPrintable(locks));

    // The next refresh rebuilds the tree; the same session stays selected and its answer stays.
    QSignalSpy done(m_form->live, &LiveQuery::queryDone);
    m_form->live->refreshNow();
    QVERIFY(done.wait(60000));
    QCoreApplication::processEvents();
    QVERIFY(m_form->chainView->currentIndex().isValid());
    // After the rebuild, the selection still maps to the node of spid 53.
    QCOMPARE(model->forest().node(model->nodeOf(m_form->chainView->currentIndex())).spid, 53);
    // The lock text read earlier survives the refresh.
    QCOMPARE(locksView->toPlainText(), locks);
    // Another session's pane does not show it; coming back to the head does.
    m_form->chainView->setCurrentIndex(nodeIndex(54));
    // Each session's answer is kept separately and shown only while that session is selected.
    QVERIFY(locksView->toPlainText().isEmpty());
    m_form->chainView->setCurrentIndex(nodeIndex(53));
    QCOMPARE(locksView->toPlainText(), locks);
}

void tst_SessionDetail::planTabMarksTheOperatorsOnTheLockedObject()
{
    // The window and its rows are still those left by the previous test.
    m_form->btnChainView->click();
    // The victim 54 checks the order key its head holds: that seek is marked and opened.
    m_form->chainView->setCurrentIndex(nodeIndex(54));
    auto *detail = m_form->findChild<SessionDetail *>(QStringLiteral("sessionDetail"));
    auto *tabs = detail->findChild<QTabWidget *>(QStringLiteral("tabDetail"));
    auto *pane = detail->findChild<PlanPane *>(QStringLiteral("planPane"));
    QVERIFY(tabs && pane);
    // The plan tab is made current before the plan is read.
    tabs->setCurrentWidget(pane);
    QSignalSpy shown(pane, &PlanPane::planShown);
    pane->findChild<QPushButton *>(QStringLiteral("btnReadPlan"))->click();
    QVERIFY(shown.wait(30000));
    const QString state = pane->findChild<QLabel *>(QStringLiteral("lblPlanState"))->text();
    QVERIFY2(state.startsWith(QStringLiteral("实时计划")) && state.contains(QStringLiteral("ERP.dbo.订单 (PK_订单)")),
             qPrintable(state));
    const PlanTreeModel *model = pane->model();
    const QModelIndex seek = model->indexOfOperator(3);
    QCOMPARE(seek.siblingAtColumn(PlanTreeModel::Object).data().toString(), QStringLiteral("dbo.订单"));
    // The seek on the locked object is marked with PlanMark::Index.
    QCOMPARE(seek.data(PlanTreeModel::MarkRole).toInt(), int(PlanMark::Index));
    // The view shows the plan through a proxy, so the source index is mapped before asking about
    // expansion and background.
    const auto *proxy = qobject_cast<const QAbstractProxyModel *>(pane->view()->model());
    QVERIFY(proxy);
    const QModelIndex shownSeek = proxy->mapFromSource(seek);
    // Its parent is expanded, so the marked seek is visible without opening the tree by hand.
    QVERIFY(pane->view()->isExpanded(shownSeek.parent()));
    QVERIFY(shownSeek.data(Qt::BackgroundRole).isValid());
    QVERIFY(pane->findChild<QPushButton *>(QStringLiteral("btnSavePlan"))->isEnabled());
    // Another session empties the tab until it is read again.
    m_form->chainView->setCurrentIndex(nodeIndex(53));
    // Selecting another session empties the plan model and disables saving.
    QCOMPARE(model->rowCount(), 0);
    QVERIFY(!pane->findChild<QPushButton *>(QStringLiteral("btnSavePlan"))->isEnabled());
}

QTEST_MAIN(tst_SessionDetail)
#include "tst_sessiondetail.moc"
