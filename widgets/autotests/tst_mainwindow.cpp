#include "Unit1.h"
#include "Unit2.h"
#include "columns.h"
#include "connection.h"
#include "datasource.h"
#include "livequery.h"
#include "modalcloser.h"
#include "processlistmodel.h"
#include "processlistview.h"
#include "resultset.h"
#include "sqltext.h"
#include "standinserver.h"

#include <QAbstractButton>
#include <QFrame>
#include <QHeaderView>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

namespace {

// A chain 51 → 52 → 53 and a bystander; the result lists 51 as head, 52 and 53 as
// victims. 53's statement is null.
const QByteArray chain = R"js({
  "include_connections": false,
  "sessions": [
    {"spid": 51, "login_time": "2026-12-13 09:00:00.000", "inputbuffer": "begin tran\r\nupdate 订单 set 状态 = 1"},
    {"spid": 52, "blocked": 51, "inputbuffer": "select * from 订单\twhere id = 7\n"},
    {"spid": 53, "blocked": 52, "inputbuffer": null},
    {"spid": 60, "inputbuffer": "select 1"}
  ]
})js";

// Answers p_lockinfo with a result whose only columns are id, 标志 and 进程ID, so no statement field
// exists; the double-click test expects a field-not-found error from it.
const QByteArray foreignProcedure = R"js({
  "include_connections": false,
  "procedures": {"p_lockinfo": {"columns": ["id", "标志", {"name": "进程ID", "type": "smallint"}],
                                "rows": [[1, "x", 52]]}}
})js";

// What a modal window showed before the queued call closed it.
struct Seen
{
    // Also "viewer-not-held" when a viewer appeared that is not the one held in frmViewSQL.
    QString kind;   // "viewer", "error" or empty when none appeared
    QString title;
    QString text;
    // Filled only for the viewer; icon and buttons below are filled only for a message box.
    QRect frame;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
};

} // namespace

class tst_MainWindow : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void designedWindow();
    void childrenAsDesigned_data();
    void childrenAsDesigned();
    void tabOrderSkipsTheScriptBox();
    void startsWithFocusInTheAddressBox();
    void resizingMovesNothing();
    void queryFillsTheList();
    void queryReadsTheDatabaseTypedAfterTheHost();
    void failedClickEmptiesTheList();
    void errorBoxRules_data();
    void errorBoxRules();
    void doubleClickShowsStatement_data();
    void doubleClickShowsStatement();

private:
    // Runs `action`, then closes the modal window it showed and reports what it showed.
    template<class Action>
    Seen withModal(Action action);
    // False when the scenario cannot start, when any modal appeared, or when qry did not end open.
    bool clickQuery(const QByteArray &scenario);

    // Owned here: created and shown in init, deleted in cleanup.
    TForm1 *m_form = nullptr;
    // Lives for the whole run, so its log keeps growing across tests.
    StandinServer m_standin;
};

template<class Action>
Seen tst_MainWindow::withModal(Action action)
{
    Seen seen;
    // Called with the modal window while it runs; closing it or clicking Ok lets the action's
    // blocking call return, so the test does not hang.
    ModalWatch watch([&seen](QWidget *modal) {
        if (auto *viewer = qobject_cast<TfrmViewSQL *>(modal)) {
            // Distinguishes the viewer held in the global frmViewSQL from any other instance.
            seen.kind = viewer == frmViewSQL ? QStringLiteral("viewer")
                                             : QStringLiteral("viewer-not-held");
            seen.title = viewer->windowTitle();
            seen.text = viewer->statementText();
            seen.frame = viewer->frameGeometry();
            viewer->close();
        } else if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            seen.kind = QStringLiteral("error");
            seen.title = box->windowTitle();
            seen.text = box->text();
            seen.icon = box->icon();
            seen.buttons = box->standardButtons();
            box->button(QMessageBox::Ok)->click();
        }
    });
    // Any modal shown while this runs is handled by the watch above.
    action();
    // A query ends off the window's thread; its error box comes when it has.
    if (!QTest::qWaitFor([this] { return !m_form->live->isRunning(); }, 60000))
        qWarning() << "the query did not end";
    // Lets events still queued after the query ended run, so a late error box is seen before
    // `seen` is returned.
    QCoreApplication::processEvents();
    return seen;
}

bool tst_MainWindow::clickQuery(const QByteArray &scenario)
{
    QString error;
    if (!m_standin.startWithJson(scenario, &error)) {
        qWarning() << error;
        return false;
    }
    m_form->Edit1->setText(m_standin.address());
    // Any modal appearing here counts as failure; its kind and text go to the log.
    const Seen seen = withModal([this] { m_form->Button1->click(); });
    if (!seen.kind.isEmpty())
        qWarning() << seen.kind << seen.text;
    return seen.kind.isEmpty() && m_form->qry->isOpen();
}

void tst_MainWindow::init()
{
    // Shown and exposed so geometry, childAt and grabs reflect a real window.
    m_form = new TForm1;
    m_form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_form));
}

void tst_MainWindow::cleanup()
{
    delete m_form;
    m_form = nullptr;
    // Stopped after the form is gone; tests that never started a scenario reach this too.
    m_standin.stop();
}

void tst_MainWindow::designedWindow()
{
    QCOMPARE(m_form->objectName(), QStringLiteral("TForm1"));
    QCOMPARE(m_form->windowTitle(), QStringLiteral("Morvane"));
    // The frame includes the window decoration, so this pins the outer position and size.
    QCOMPARE(m_form->frameGeometry(), QRect(4, 7, 1603, 857));
    QVERIFY(m_form->Memo1->toPlainText().startsWith(QLatin1String("create proc")));
    // Memo1 holds exactly the procedure's creation script from the start.
    QCOMPARE(m_form->Memo1->toPlainText(), Sql::creationScript());
    QCOMPARE(m_form->qry->objectName(), QStringLiteral("qry"));
    QVERIFY(!m_form->qry->isOpen());
    // The result set is closed but already carries the statement it will run.
    QCOMPARE(m_form->qry->commandText(), Sql::runStatement());
    QVERIFY(!m_form->cn->isOpen());
    QCOMPARE(m_form->findChild<DataSource *>(QStringLiteral("DataSource1")), m_form->DataSource1);
    auto *level = m_form->findChild<GridLevel *>(QStringLiteral("grdChangeRoomListLevel1"));
    QVERIFY(level);
    QCOMPARE(level->gridView(), m_form->grddbvTransRooms);
    // The grid shows the DataSource's sort proxy, not its source model.
    QCOMPARE(m_form->grddbvTransRooms->model(), m_form->DataSource1->sortModel());
    QCOMPARE(m_form->grddbvTransRooms->emptyText(), QStringLiteral("无转并房记录"));
    QCOMPARE(m_form->grddbvTransRooms->model()->rowCount(), 0);

    // Creation order and stacking: later siblings lie above earlier ones; the controls of
    // the strip right of Button1 come after the designed ones.
    QStringList order;
    // children() keeps creation order; only widgets are collected.
    for (QObject *child : m_form->children())
        if (child->isWidgetType())
            order << child->objectName();
    QCOMPARE(order, (QStringList{"Label1", "Memo1", "Button1", "Edit1", "grdChangeRoomList",
                                 "btnChainView", "cmbRefresh", "btnCancel", "lblStatus", "lblWarning",
                                 "btnHistory"}));
    // The strip's controls stay right of Button1 and above the grid.
    for (const char *name : {"btnChainView", "cmbRefresh", "btnCancel", "lblStatus", "lblWarning", "btnHistory"}) {
        const QRect at = m_form->findChild<QWidget *>(QLatin1String(name))->geometry();
        // The grid starts at y 35, so a bottom edge of at most 34 keeps the strip above it.
        QVERIFY2(at.left() > m_form->Button1->geometry().right() && at.bottom() < 35, name);
    }
    // Memo1 and the grid overlap here, and the grid, created later, is on top.
    QCOMPARE(m_form->childAt(1100, 400), m_form->grddbvTransRooms->viewport());
    // The grid's bottom edge is 35 + 778 − 1 = 812 and Memo1's is 37 + 777 − 1 = 813, so at y 813
    // only Memo1 remains.
    QWidget *lowestRow = m_form->childAt(1100, 813);
    QVERIFY(lowestRow == m_form->Memo1 || m_form->Memo1->isAncestorOf(lowestRow));
}

void tst_MainWindow::childrenAsDesigned_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("text");

    // An empty text skips the text check in childrenAsDesigned.
    QTest::newRow("Label1") << "Label1" << "QLabel" << QRect(48, 13, 14, 13) << "IP:";
    QTest::newRow("Memo1") << "Memo1" << "QPlainTextEdit" << QRect(1033, 37, 497, 777) << "";
    QTest::newRow("Button1") << "Button1" << "QPushButton" << QRect(208, 8, 75, 25) << "查询";
    QTest::newRow("Edit1") << "Edit1" << "QLineEdit" << QRect(72, 8, 121, 21) << "127.0.0.1";
    QTest::newRow("grdChangeRoomList") << "grdChangeRoomList" << "QFrame"
                                       << QRect(1, 35, 1582, 778) << "";
}

void tst_MainWindow::childrenAsDesigned()
{
    QFETCH(QString, name);
    QFETCH(QString, className);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);
    // Direct children only, so a nested widget with the same name cannot match.
    auto *widget = m_form->findChild<QWidget *>(name, Qt::FindDirectChildrenOnly);
    QVERIFY(widget);
    // Exact class name: a subclass of the expected class fails.
    QCOMPARE(QString::fromLatin1(widget->metaObject()->className()), className);
    QCOMPARE(widget->geometry(), geometry);
    if (!text.isEmpty())
        QCOMPARE(widget->property("text").toString(), text);
}

void tst_MainWindow::tabOrderSkipsTheScriptBox()
{
    // NoFocus keeps the editable script box out of the Tab chain.
    QCOMPARE(m_form->Memo1->focusPolicy(), Qt::NoFocus);
    QCOMPARE(m_form->Memo1->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    QCOMPARE(m_form->Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(m_form->Memo1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QVERIFY(!m_form->Memo1->isReadOnly());
    for (QWidget *box : {static_cast<QWidget *>(m_form->Memo1), static_cast<QWidget *>(m_form->Edit1)})
        QCOMPARE(box->property("imeName").toString(), QStringLiteral("中文 (简体) - 美式键盘"));
    // Neither default nor autoDefault, so Enter in the address box cannot press it.
    QVERIFY(!m_form->Button1->isDefault());
    QVERIFY(!m_form->Button1->autoDefault());

    QStringList order;
    QWidget *w = m_form->Button1;
    // Walks the focus chain once around from Button1, keeping only widgets that accept Tab, are
    // visible inside the form and belong to its window.
    do {
        if (w->focusPolicy() & Qt::TabFocus && w->isVisibleTo(m_form) && w->window() == m_form)
            order << w->objectName();
        w = w->nextInFocusChain();
    } while (w != m_form->Button1);
    QCOMPARE(order, (QStringList{"Button1", "Edit1", "grddbvTransRooms", "btnChainView", "cmbRefresh", "btnHistory"}));
    // Tab leaves the grid rather than walking its cells.
    QVERIFY(!m_form->grddbvTransRooms->tabKeyNavigation());

    // In the chain view 查询 stays in the order, and the tree takes the grid's place.
    m_form->btnChainView->setChecked(true);
    // Same walk, now with the chain view switched on.
    order.clear();
    w = m_form->Button1;
    do {
        if (w->focusPolicy() & Qt::TabFocus && w->isVisibleTo(m_form) && w->window() == m_form)
            order << w->objectName();
        w = w->nextInFocusChain();
    } while (w != m_form->Button1);
    m_form->btnChainView->setChecked(false);
    // The tree replaces the grid third in order; the strip's buttons stay last, and btnLocks
    // appears only in this view.
    QCOMPARE(order.mid(0, 3), (QStringList{"Button1", "Edit1", "chainView"}));
    QCOMPARE(order.mid(order.size() - 3), (QStringList{"btnChainView", "cmbRefresh", "btnHistory"}));
    QVERIFY(order.contains(QStringLiteral("btnLocks")));
}

void tst_MainWindow::startsWithFocusInTheAddressBox()
{
    m_form->activateWindow();
    // Focus is reported only once the window is really active.
    QVERIFY(QTest::qWaitForWindowActive(m_form));
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(m_form->Edit1));
    QTest::keyClick(m_form->Edit1, Qt::Key_End);
    // Typing into whatever has focus proves the focus really is in Edit1.
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral(",1433"));
    QCOMPARE(m_form->Edit1->text(), QStringLiteral("127.0.0.1,1433"));
    // Typing in the address box leaves the script untouched.
    QCOMPARE(m_form->Memo1->toPlainText(), Sql::creationScript());

    // No default button: Enter in the address box starts nothing.
    QSignalSpy clicks(m_form->Button1, &QPushButton::clicked);
    // Both the main Return key and the keypad Enter are tried.
    QTest::keyClick(m_form->Edit1, Qt::Key_Return);
    QTest::keyClick(m_form->Edit1, Qt::Key_Enter);
    QCOMPARE(clicks.count(), 0);
    // No connection was opened by either key.
    QVERIFY(!m_form->cn->isOpen());
}

void tst_MainWindow::resizingMovesNothing()
{
    QHash<QString, QRect> before;
    // Geometries are keyed by objectName, so every direct child needs a distinct name.
    for (QWidget *w : m_form->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
        before.insert(w->objectName(), w->geometry());
    m_form->resize(800, 500);
    // After a shrink and then a maximize, every child must keep its designed geometry.
    m_form->showMaximized();
    // Applies the pending resize and maximize before measuring.
    QCoreApplication::processEvents();
    for (QWidget *w : m_form->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
        QCOMPARE(w->geometry(), before.value(w->objectName()));
}

void tst_MainWindow::queryFillsTheList()
{
    QVERIFY(clickQuery(chain));
    QAbstractItemModel *model = m_form->grddbvTransRooms->model();
    // Of the four sessions, only the chain's three rows are listed; spid 60 blocks nothing and is
    // left out.
    QCOMPARE(model->rowCount(), 3);
    // Fifteen columns, with headers and widths taken from processListColumns.
    QCOMPARE(model->columnCount(), 15);
    const auto &columns = processListColumns();
    for (int c = 0; c < columns.size(); ++c) {
        QCOMPARE(model->headerData(c, Qt::Horizontal).toString(), columns[c].field);
        QCOMPARE(m_form->grddbvTransRooms->columnWidth(c), columns[c].width);
    }
    // Cell text is trimmed before comparison.
    const auto cell = [model](int row, int column) {
        return model->index(row, column).data().toString().trimmed();
    };
    QCOMPARE(cell(0, 1), QStringLiteral("死锁的进程"));
    QCOMPARE(cell(1, 1), QStringLiteral("|_牺牲品_>"));
    QCOMPARE(cell(0, 2), QStringLiteral("51"));
    QCOMPARE(cell(2, 2), QStringLiteral("53"));
    // The scenario gives no database, yet the cell reads master.
    QCOMPARE(cell(0, 5), QStringLiteral("master"));
    QCOMPARE(cell(0, 7), QStringLiteral("2026-12-13 09:00:00.000"));
    // In the list, the head's CRLF becomes one space: "begin tran\r\nupdate…" shows as "begin tran
    // update…".
    QCOMPARE(cell(0, 14), QStringLiteral("begin tran update 订单 set 状态 = 1"));
    // A null statement shows as empty text.
    QCOMPARE(cell(2, 14), QString());
    // The focus is on the first row, and it is the current record.
    QCOMPARE(m_form->grddbvTransRooms->currentIndex().row(), 0);
    // The grid's current row and qry's current record agree after opening.
    QCOMPARE(m_form->qry->currentRow(), 0);
}

// "HOST,PORT/DATABASE" in the box: on Azure SQL Database that database's sessions, read
// without creating the procedure.
void tst_MainWindow::queryReadsTheDatabaseTypedAfterTheHost()
{
    // Starts from the shared demo scenario and overrides the server's version and engine edition
    // before serving it.
    QFile demo(QStringLiteral(MORVANE_TEST_DATA_DIR "/../../standin/scenarios/demo.json"));
    QVERIFY(demo.open(QIODevice::ReadOnly));
    QJsonObject root = QJsonDocument::fromJson(demo.readAll()).object();
    QJsonObject server = root.value("server").toObject();
    server.insert("version", 12);
    server.insert("engine_edition", 5);
    root.insert("server", server);
    QString error;
    QVERIFY2(m_standin.startWithJson(QJsonDocument(root).toJson(), &error), qPrintable(error));
    const qsizetype logged = m_standin.log().size(); // the log goes on from earlier tests
    // The text after the slash names the database to read.
    m_form->Edit1->setText(m_standin.address() + QStringLiteral("/人事"));
    const Seen seen = withModal([this] { m_form->Button1->click(); });
    QVERIFY2(seen.kind.isEmpty(), qPrintable(seen.text));
    QAbstractItemModel *model = m_form->grddbvTransRooms->model();
    QCOMPARE(model->rowCount(), 3);
    for (int row = 0; row < 3; ++row) {
        // Rows 0 to 2 are spids 60, 61 and 62, each reported in database 人事.
        QCOMPARE(model->index(row, 2).data().toString().trimmed(), QString::number(60 + row));
        QCOMPARE(model->index(row, 5).data().toString().trimmed(), QStringLiteral("人事"));
    }
    // Only log entries from this test are checked: the procedure was neither created nor run.
    QVERIFY(!m_standin.log().mid(logged).contains("p_lockinfo"));

    // master holds only the tool's own session: the strip says which database it read.
    m_form->Edit1->setText(m_standin.address() + QStringLiteral("/master"));
    QVERIFY(withModal([this] { m_form->Button1->click(); }).kind.isEmpty());
    // The text of the status label in the strip right of Button1.
    const QString strip = m_form->findChild<QLabel *>(QStringLiteral("lblStatus"))->text();
    QVERIFY2(strip.contains(QStringLiteral("数据库 master 中没有阻塞")) && strip.contains(QStringLiteral("不可见")),
             qPrintable(strip));
}

void tst_MainWindow::failedClickEmptiesTheList()
{
    QVERIFY(clickQuery(chain));
    QCOMPARE(m_form->grddbvTransRooms->model()->rowCount(), 3);
    // Taken while the rows are drawn, so the later grab can show that they are gone.
    const QImage withRows = m_form->grddbvTransRooms->grab().toImage();

    m_standin.stop();   // the port is closed now
    const Seen seen = withModal([this] { m_form->Button1->click(); });
    QCOMPARE(seen.kind, QStringLiteral("error"));
    QVERIFY(!m_form->qry->isOpen());
    // A failed click leaves qry closed and the grid empty, not still showing the old rows.
    QCOMPARE(m_form->grddbvTransRooms->model()->rowCount(), 0);
    QVERIFY(m_form->grddbvTransRooms->grab().toImage() != withRows);
    // Afterwards the window is enabled again and no override cursor remains.
    QVERIFY(m_form->isEnabled());
    QVERIFY(!QApplication::overrideCursor());

    // The window stays usable: the next click succeeds.
    QVERIFY(clickQuery(chain));
    QCOMPARE(m_form->grddbvTransRooms->model()->rowCount(), 3);
}

void tst_MainWindow::errorBoxRules_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QByteArray>("scenario");
    QTest::addColumn<QString>("text");   // exact text, or a fragment when it ends in "*"

    QTest::newRow("no-result-set-is-a-data-set-error")
        << QString() << QByteArray(R"js({"faults": {"exec_returns_no_result_set": true}})js")
        << QStringLiteral("qry: CommandText does not return a result set.");
    QTest::newRow("server-text-unchanged")
        << QString()
        << QByteArray(R"js({"faults": {"error": {"on": "exec", "number": 50000, "text": "出错了 (测试)"}}})js")
        << QStringLiteral("出错了 (测试)");
    // A server text without a final full stop gets one appended; the earlier row's text ends in
    // ")" and is kept unchanged.
    QTest::newRow("server-text-gets-full-stop")
        << QString()
        << QByteArray(R"js({"faults": {"error": {"on": "exec", "number": 50000, "text": "执行失败"}}})js")
        << QStringLiteral("执行失败.");
    // No scenario, so no server runs: the address itself must be refused, and the message need
    // only contain it.
    QTest::newRow("address-rejected-before-network")
        << QStringLiteral("127.0.0.1;Password=x") << QByteArray() << QStringLiteral("*127.0.0.1;Password=x");
}

void tst_MainWindow::errorBoxRules()
{
    QFETCH(QString, address);
    QFETCH(QByteArray, scenario);
    QFETCH(QString, text);
    // Only when a scenario is given is a server started and its address used.
    if (!scenario.isEmpty()) {
        QString error;
        QVERIFY2(m_standin.startWithJson(scenario, &error), qPrintable(error));
        address = m_standin.address();
    }
    m_form->Edit1->setText(address);
    const Seen seen = withModal([this] { m_form->Button1->click(); });
    QCOMPARE(seen.kind, QStringLiteral("error"));
    // Every error box, whatever its source, has this title, the Critical icon and only an Ok
    // button.
    QCOMPARE(seen.title, QStringLiteral("tst_mainwindow"));
    QCOMPARE(seen.icon, QMessageBox::Critical);
    QCOMPARE(seen.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    // A leading "*" marks a fragment that the box's text must contain.
    if (text.startsWith(QLatin1Char('*')))
        QVERIFY2(seen.text.contains(text.mid(1)), qPrintable(seen.text));
    else
        QCOMPARE(seen.text, text);
    // After any error box, qry stays closed.
    QVERIFY(!m_form->qry->isOpen());
}

void tst_MainWindow::doubleClickShowsStatement_data()
{
    QTest::addColumn<QByteArray>("scenario");
    QTest::addColumn<int>("spid");           // the row double-clicked; 0: below the rows
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("text");

    // With no query run yet, a double-click below the empty rows shows nothing.
    QTest::newRow("before-any-query") << QByteArray() << 0 << QString() << QString();
    // In the viewer, CRLF becomes a single LF rather than the list's space.
    QTest::newRow("head-with-crlf")
        << chain << 51 << "viewer" << QStringLiteral("begin tran\nupdate 订单 set 状态 = 1");
    // A tab and a trailing LF reach the viewer unchanged.
    QTest::newRow("victim-with-tab-and-lf")
        << chain << 52 << "viewer" << QStringLiteral("select * from 订单\twhere id = 7\n");
    // A null statement still opens the viewer, showing empty text.
    QTest::newRow("null-statement-empty-viewer") << chain << 53 << "viewer" << QString();
    // A double-click below the rows shows the focused row, which after opening is the first row,
    // spid 51.
    QTest::newRow("below-rows-shows-focused-row")
        << chain << 0 << "viewer" << QStringLiteral("begin tran\nupdate 订单 set 状态 = 1");
    // A result lacking 进程的SQL语句 shows an error box instead of the viewer.
    QTest::newRow("foreign-procedure-without-statement")
        << foreignProcedure << 52 << "error"
        << QStringLiteral("qry: Field '进程的SQL语句' not found.");
}

void tst_MainWindow::doubleClickShowsStatement()
{
    QFETCH(QByteArray, scenario);
    QFETCH(int, spid);
    QFETCH(QString, kind);
    QFETCH(QString, text);
    if (!scenario.isEmpty())
        QVERIFY(clickQuery(scenario));

    ProcessListView *view = m_form->grddbvTransRooms;
    // The default point is 5 pixels above the viewport's bottom, below the rows drawn by these
    // scenarios.
    QPoint at(view->viewport()->width() / 2, view->viewport()->height() - 5);
    int row = -1;
    // Searches only when a spid is given, matching it against column 2; a missing spid leaves row
    // at −1 and fails below.
    for (int r = 0; spid && r < view->model()->rowCount(); ++r)
        if (view->model()->index(r, 2).data().toInt() == spid)
            row = r;
    if (spid) {
        QVERIFY(row >= 0);
        // Clicks the centre of that row's column-3 cell.
        at = view->visualRect(view->model()->index(row, 3)).center();
    }
    const Seen seen = withModal([&] { QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, at); });
    QCOMPARE(seen.kind, kind);
    // After closing, frmViewSQL is cleared and no viewer remains as a child of the form.
    QVERIFY(!frmViewSQL);
    QVERIFY(m_form->findChildren<TfrmViewSQL *>().isEmpty());
    if (kind == QLatin1String("viewer")) {
        QCOMPARE(seen.text, text);
        QCOMPARE(seen.title, QStringLiteral("frmViewSQL"));
        // The viewer opens at this exact frame position and size.
        QCOMPARE(seen.frame, QRect(192, 114, 1009, 638));
        // Double-clicking a row also makes it the current row.
        if (spid)
            QCOMPARE(view->currentIndex().row(), row);
    } else if (kind == QLatin1String("error")) {
        QCOMPARE(seen.text, text);
    }
}

QTEST_MAIN(tst_MainWindow)
#include "tst_mainwindow.moc"
