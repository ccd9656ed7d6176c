/*
 * Runs the main form's live query against a StandinServer scenario and checks cancelling, closing
 * during a query, and refreshing. init builds a fresh server and a shown form for each test, and
 * installs a ModalWatch that counts and closes every modal box, so m_boxes tells whether any box
 * appeared. cleanup drops the watch, then the form, then the server. start points the form at the
 * server and clicks Button1; the wait helpers poll the server's log or the form's running flag.
 */
#include "Unit1.h"
#include "livequery.h"
#include "modalcloser.h"
#include "processlistview.h"
#include "queryrunner.h"
#include "resultset.h"
#include "settings.h"
#include "standinserver.h"

#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <memory>

// The window's query off its thread: cancel, close during a query, automatic refresh.
class tst_LiveQuery : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void cancel_data();
    void cancel();
    void repeatedCancelsLetTheWindowBecomeIdle();
    void cancelDuringALoginEndsAtTheLoginTimeOut();
    void closingDuringAQueryEndsIt();
    void refreshKeepsFocusAndSort();
    void failedRefreshKeepsTheRowsAndOpensNoBox();

private:
    bool start(const QString &scenario);
    bool waitUntilExecRuns();
    bool waitUntilIdle();

    std::unique_ptr<TForm1> m_form;
    std::unique_ptr<StandinServer> m_server; // a new one, with a new log, for each test
    // Modal boxes seen since init.
    int m_boxes = 0;
    std::unique_ptr<ModalWatch> m_watch;
};

void tst_LiveQuery::init()
{
    m_server = std::make_unique<StandinServer>();
    m_form = std::make_unique<TForm1>();
    m_form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
    m_boxes = 0;
    // Closing each box keeps a modal loop from holding up the test.
    m_watch = std::make_unique<ModalWatch>([this](QWidget *modal) {
        ++m_boxes;
        modal->close();
    });
}

void tst_LiveQuery::cleanup()
{
    m_watch.reset();
    // The form goes before the server it talks to.
    m_form.reset();
    m_server.reset();
}

bool tst_LiveQuery::start(const QString &scenario)
{
    QString error;
    if (!m_server->start(scenario, &error)) {
        qWarning() << error;
        return false;
    }
    m_form->Edit1->setText(m_server->address());
    m_form->Button1->click();
    return true;
}

bool tst_LiveQuery::waitUntilExecRuns()
{
    // The log records each batch as JSON; this text shows the query itself reached the server.
    return QTest::qWaitFor([this] { return m_server->log().contains(R"("text":"exec p_lockinfo")"); },
                           30000);
}

bool tst_LiveQuery::waitUntilIdle()
{
    const bool idle = QTest::qWaitFor([this] { return !m_form->live->isRunning(); }, 30000);
    // Lets results queued by the worker reach the form before the checks.
    QCoreApplication::processEvents();
    return idle;
}

void tst_LiveQuery::cancel_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QByteArray>("serverSaw");
    // The server acknowledges the attention at once.
    QTest::newRow("acknowledged") << "exec-delay.json" << QByteArray(R"("kind":"attention","text":"")");
    // The server ignores it: the connection is dropped long before its 60 s answer.
    QTest::newRow("not acknowledged") << "exec-hangs.json" << QByteArray(R"("text":"ignored")");
}

void tst_LiveQuery::cancel()
{
    QFETCH(QString, scenario);
    QFETCH(QByteArray, serverSaw);
    QVERIFY(start(scenario));
    QVERIFY(m_form->live->isRunning());
    QVERIFY(m_form->btnCancel->isVisible());
    QVERIFY(m_form->lblStatus->text().startsWith(QStringLiteral("正在查询")));
    QVERIFY(waitUntilExecRuns());

    // The window answers while the query runs.
    m_form->resize(900, 600);
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
    // A second click starts nothing.
    m_form->Button1->click();

    // Escape cancels the running query.
    QTest::keyClick(m_form.get(), Qt::Key_Escape);
    QVERIFY(waitUntilIdle());
    QCOMPARE(m_form->lblStatus->text(), QStringLiteral("查询已取消"));
    QCOMPARE(m_boxes, 0);
    QVERIFY(!m_form->btnCancel->isVisible());
    QVERIFY(!m_form->qry->isOpen());
    QVERIFY2(m_server->log().contains(serverSaw), m_server->log().right(600).constData());
    // Exactly one exec, so the second click started nothing.
    QCOMPARE(m_server->log().count(R"("text":"exec p_lockinfo")"), 1);
}

void tst_LiveQuery::repeatedCancelsLetTheWindowBecomeIdle()
{
    QVERIFY(start(QStringLiteral("exec-hangs.json")));
    QVERIFY(waitUntilExecRuns());
    // 取消 pressed again and again: the connection still goes 2 s after the first press,
    // long before the server's answer after 60 s.
    QTimer presses;
    // Clicks every 50 ms, but only while the button shows.
    connect(&presses, &QTimer::timeout, this, [this] {
        if (m_form->btnCancel->isVisible())
            m_form->btnCancel->click();
    });
    presses.start(50);
    QVERIFY(QTest::qWaitFor([this] { return !m_form->live->isRunning(); }, 20000));
    presses.stop();
    QCOMPARE(m_form->lblStatus->text(), QStringLiteral("查询已取消"));
    // One attention however many presses.
    QCOMPARE(m_server->log().count(R"("kind":"attention")"), 1);
    QCOMPARE(m_boxes, 0);
}

void tst_LiveQuery::cancelDuringALoginEndsAtTheLoginTimeOut()
{
    Settings settings;
    // A 3 s login time-out against a login delayed 600 s.
    settings.loginTimeoutSeconds = 3;
    m_form->live->setSettings(settings);
    QString error;
    QVERIFY2(m_server->startWithJson(R"({"faults": {"delay_ms": {"login": 600000}}})", &error), qPrintable(error));
    m_form->Edit1->setText(m_server->address());
    m_form->Button1->click();
    QVERIFY(QTest::qWaitFor([this] { return m_server->log().contains(R"("kind":"login")"); }, 30000));
    QTimer presses;
    connect(&presses, &QTimer::timeout, this, [this] {
        if (m_form->btnCancel->isVisible())
            m_form->btnCancel->click();
    });
    presses.start(50);
    // The login's answer would come after 600 s.
    QVERIFY(QTest::qWaitFor([this] { return !m_form->live->isRunning(); }, 20000));
    presses.stop();
    QCOMPARE(m_form->lblStatus->text(), QStringLiteral("查询已取消"));
    QCOMPARE(m_boxes, 0);
    // The login never completed, so no batch was sent.
    QVERIFY(!m_server->log().contains(R"("kind":"batch")"));
}

void tst_LiveQuery::closingDuringAQueryEndsIt()
{
    // Counts workers left running; it must not grow when the form closes mid-query.
    const int abandonedBefore = QueryRunner::abandonedWorkers();
    QVERIFY(start(QStringLiteral("exec-hangs.json")));
    QVERIFY(waitUntilExecRuns());
    m_form->close();
    m_form.reset(); // returns once the worker has let go of its connection
    QCOMPARE(QueryRunner::abandonedWorkers(), abandonedBefore);
    QCOMPARE(m_boxes, 0);
}

void tst_LiveQuery::refreshKeepsFocusAndSort()
{
    QVERIFY(start(QStringLiteral("--demo")));
    QVERIFY(waitUntilIdle());
    ProcessListView *list = m_form->grddbvTransRooms;
    // Column 2 of the list shows the same session ids as the 进程ID field.
    const int spidColumn = 2;
    list->sortByColumn(spidColumn, Qt::DescendingOrder);
    ResultSet *qry = m_form->qry;
    const int spidField = qry->fieldIndex(QStringLiteral("进程ID"));
    int focused = -1;
    for (int r = 0; r < qry->recordCount(); ++r)
        if (qry->value(r, spidField).toInt() == 61)
            focused = r;
    QVERIFY(focused >= 0);
    // Session 61 becomes the current row, to be found again after the refresh.
    qry->setCurrentRow(focused);

    m_form->live->refreshNow();
    QVERIFY(m_form->live->isRunning());
    // The old rows stay while the new ones are read.
    QVERIFY(qry->isOpen());
    QVERIFY(qry->recordCount() > 0);
    QVERIFY(waitUntilIdle());

    QCOMPARE(qry->value(qry->currentRow(), spidField).toInt(), 61);
    QCOMPARE(list->currentIndex().siblingAtColumn(spidColumn).data().toInt(), 61);
    QCOMPARE(list->horizontalHeader()->sortIndicatorSection(), spidColumn);
    QCOMPARE(list->horizontalHeader()->sortIndicatorOrder(), Qt::DescendingOrder);
    // Sorted descending, 62 leads the list.
    QCOMPARE(list->model()->index(0, spidColumn).data().toInt(), 62);
    QVERIFY(m_form->lblStatus->text().contains(QStringLiteral("2 条阻塞链")));
    QCOMPARE(m_boxes, 0);
    // Two execs: the first load and the refresh.
    QCOMPARE(m_server->log().count(R"("text":"exec p_lockinfo")"), 2);
}

void tst_LiveQuery::failedRefreshKeepsTheRowsAndOpensNoBox()
{
    QVERIFY(start(QStringLiteral("--demo")));
    QVERIFY(waitUntilIdle());
    const int rows = m_form->qry->recordCount();
    QVERIFY(rows > 0);

    // The server stops, so the refresh fails.
    m_server->stop();
    m_form->live->refreshNow();
    QVERIFY(waitUntilIdle());
    QCOMPARE(m_boxes, 0);
    QCOMPARE(m_form->qry->recordCount(), rows);
    // The time of the rows shown comes first, so a cut line keeps it; the whole text is the tooltip.
    QVERIFY2(m_form->lblStatus->text().startsWith(QStringLiteral("刷新失败（显示的是 ")), qPrintable(m_form->lblStatus->text()));
    // The tooltip begins with the label's first 22 characters, the part that stays when the line
    // is cut.
    QVERIFY(m_form->lblStatus->toolTip().startsWith(m_form->lblStatus->text().left(22)));
    // The list is flagged stale while it shows the old rows.
    QVERIFY(m_form->grddbvTransRooms->property("stale").toBool());

    // A query the user asks for reports its failure in the box, as designed.
    m_form->Button1->click();
    QVERIFY(waitUntilIdle());
    QCOMPARE(m_boxes, 1);
    // Unlike the failed refresh, this failure closes the result set.
    QVERIFY(!m_form->qry->isOpen());
}

QTEST_MAIN(tst_LiveQuery)
#include "tst_livequery.moc"
