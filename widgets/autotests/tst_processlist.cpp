#include "columns.h"
#include "connection.h"
#include "datasource.h"
#include "lockquery.h"
#include "processlistmodel.h"
#include "processlistview.h"
#include "resultset.h"
#include "sqltext.h"
#include "standinserver.h"

#include <QAbstractItemModelTester>
#include <QHeaderView>
#include <QImage>
#include <QScrollBar>
#include <QTest>

namespace {

// Nothing blocks, so every session is listed, ordered by 进程ID. Text order of the
// spids and of the host names differs from their typed order.
const QByteArray fourSessions = R"js({
  "include_connections": false,
  "sessions": [
    {"spid": 9,    "kpid": 1, "login_time": "2026-12-13 09:00:00.000", "hostname": "b-host",
     "inputbuffer": "select 9"},
    {"spid": 100,  "kpid": 2, "login_time": "2026-12-12 23:59:59.997", "hostname": "A-host",
     "inputbuffer": null},
    {"spid": 51,   "kpid": 3, "login_time": "2026-12-13 10:00:00.000", "hostname": "c-host",
     "inputbuffer": "update 客户 set 名称 = N'张三'\r\nwhere id = 1"},
    {"spid": 1000, "kpid": 4, "login_time": "2025-01-01 00:00:00.000", "hostname": "",
     "inputbuffer": "exec 报表"}
  ]
})js";

// A procedure of another definition whose result lacks 标志 and 进程的SQL语句.
const QByteArray foreignProcedure = R"js({
  "include_connections": false,
  "procedures": {"p_lockinfo": {
    "columns": [{"name": "id", "type": "int"}, {"name": "进程ID", "type": "smallint"},
                {"name": "用户名", "type": "nchar(128)"}],
    "rows": [[1, 52, "sa"], [2, 53, "app"]]
  }}
})js";

} // namespace

class tst_ProcessList : public QObject
{
    Q_OBJECT

private slots:
    // Runs once: names the result set and loads the connection settings for every test.
    void initTestCase();
    void init();
    void showsFifteenColumnsInOrder();
    void passesModelTesterAcrossQueries();
    void sortsByTypedValues_data();
    void sortsByTypedValues();
    void missingFieldShowsItsNameAndEmptyCells();
    void focusedRowAndCurrentRecordMoveTogether();
    void drawsEmptyTextOnlyWithoutRows();
    void viewSettings();

private:
    bool query(const QByteArray &scenario);
    // Reads spids from column 2 of the view's model, the sort proxy, so they come out in displayed
    // order.
    [[nodiscard]] QVector<int> spidsInViewOrder() const;

    StandinServer m_standin;
    Connection m_cn;
    // Bound to m_cn, so it is declared after it.
    ResultSet m_qry{&m_cn};
    // Owned here and replaced in each init, together with the view.
    DataSource *m_link = nullptr;
    ProcessListView *m_view = nullptr;
};

bool tst_ProcessList::query(const QByteArray &scenario)
{
    QString error;
    if (!m_standin.startWithJson(scenario, &error)) {
        qWarning() << error;
        return false;
    }
    // A non-empty Outcome carries the error; errorText turns it into a message.
    const Outcome outcome = runLockQuery(m_cn, m_qry, m_standin.address(), Sql::creationScript());
    if (outcome)
        qWarning() << errorText(*outcome);
    return !outcome;
}

QVector<int> tst_ProcessList::spidsInViewOrder() const
{
    QVector<int> spids;
    const QAbstractItemModel *model = m_view->model();
    for (int row = 0; row < model->rowCount(); ++row)
        spids << model->index(row, 2).data().toInt();
    return spids;
}

void tst_ProcessList::initTestCase()
{
    m_qry.setObjectName(QStringLiteral("qry"));
    m_cn.setSettings(Settings::load());
}

void tst_ProcessList::init()
{
    // Closes the previous result first, then deletes the view before the data source it was
    // attached to.
    m_qry.close();
    delete m_view;
    delete m_link;
    m_link = new DataSource(&m_qry);
    m_view = new ProcessListView;
    // Sized like the main window's grid, so the horizontal scrollbar check matches that layout.
    m_view->resize(1582, 778);
    m_link->attach(m_view);
    // Columns are set up after attaching the model.
    m_view->setupColumns();
    m_view->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_view));
}

void tst_ProcessList::showsFifteenColumnsInOrder()
{
    QVERIFY(query(fourSessions));
    ProcessListModel *model = m_link->model();
    const auto &columns = processListColumns();
    QCOMPARE(model->columnCount(), 15);
    QCOMPARE(model->rowCount(), 4);
    for (int c = 0; c < columns.size(); ++c) {
        QCOMPARE(model->headerData(c, Qt::Horizontal).toString(), columns[c].field);
        // Each column's field must exist in this result.
        const int field = m_qry.fieldIndex(columns[c].field);
        QVERIFY2(field >= 0, qPrintable(columns[c].field));
        for (int row = 0; row < model->rowCount(); ++row) {
            const QVariant &value = m_qry.value(row, field);
            // SortRole returns the raw value; the displayed text is displayText with each CRLF
            // replaced by a space.
            QCOMPARE(model->index(row, c).data(ProcessListModel::SortRole), value);
            QCOMPARE(model->index(row, c).data().toString(),
                     ResultSet::displayText(value).replace(QLatin1String("\r\n"),
                                                           QLatin1String(" ")));
        }
    }
    // The procedure's order, untouched until a header is clicked.
    QCOMPARE(spidsInViewOrder(), (QVector<int>{9, 51, 100, 1000}));
    QCOMPARE(model->index(1, 14).data().toString(),
             QStringLiteral("update 客户 set 名称 = N'张三' where id = 1"));
    // Spid 100 sits at row 2 and has a null statement, so its text is empty.
    QVERIFY(model->index(2, 14).data().toString().isEmpty());
    // Login times sort as date-times, not as text.
    QCOMPARE(model->index(0, 7).data(ProcessListModel::SortRole).userType(),
             int(QMetaType::QDateTime));
}

void tst_ProcessList::passesModelTesterAcrossQueries()
{
    // Both testers watch their models before any query, so every reset, sort and close is checked.
    QAbstractItemModelTester sourceTester(m_link->model(),
                                          QAbstractItemModelTester::FailureReportingMode::QtTest);
    QAbstractItemModelTester proxyTester(m_link->sortModel(),
                                         QAbstractItemModelTester::FailureReportingMode::QtTest);
    QVERIFY(query(fourSessions));
    m_view->sortByColumn(2, Qt::DescendingOrder);
    // A new result with other columns replaces the sorted one.
    QVERIFY(query(foreignProcedure));
    QCOMPARE(m_link->sortModel()->rowCount(), 2);
    m_qry.close();
    // Closing qry empties the proxy as well.
    QCOMPARE(m_link->sortModel()->rowCount(), 0);
}

void tst_ProcessList::sortsByTypedValues_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<Qt::SortOrder>("order");
    QTest::addColumn<QVector<int>>("spids");

    // As numbers, descending order is 1000, 100, 51, 9; sorting as text would put 100 before 1000.
    QTest::newRow("spid-descending-as-numbers")
        << QStringLiteral("进程ID") << Qt::DescendingOrder << QVector<int>{1000, 100, 51, 9};
    QTest::newRow("login-time-as-datetimes")
        << QStringLiteral("登陆时间") << Qt::AscendingOrder << QVector<int>{1000, 100, 9, 51};
    // Null sorts first, then "exec…", "select…", "update…" by code point.
    QTest::newRow("null-statement-first")
        << QStringLiteral("进程的SQL语句") << Qt::AscendingOrder << QVector<int>{100, 1000, 9, 51};
    // The empty host name comes first, then "A-host", "b-host", "c-host".
    QTest::newRow("host-names-by-code-point")
        << QStringLiteral("工作站名") << Qt::AscendingOrder << QVector<int>{1000, 100, 9, 51};
}

void tst_ProcessList::sortsByTypedValues()
{
    QFETCH(QString, field);
    QFETCH(Qt::SortOrder, order);
    QFETCH(QVector<int>, spids);
    QVERIFY(query(fourSessions));
    int column = -1;
    for (int c = 0; c < processListColumns().size(); ++c)
        if (processListColumns()[c].field == field)
            column = c;
    QVERIFY(column >= 0);
    // Clicks 5 pixels inside the column's header section; a first click always sorts ascending.
    QTest::mouseClick(m_view->horizontalHeader()->viewport(), Qt::LeftButton, {},
                      QPoint(m_view->horizontalHeader()->sectionViewportPosition(column) + 5, 5));
    QCOMPARE(m_view->horizontalHeader()->sortIndicatorOrder(), Qt::AscendingOrder);
    if (order == Qt::DescendingOrder)
        m_view->sortByColumn(column, order);
    QCOMPARE(spidsInViewOrder(), spids);
    // `id` keeps the values the procedure assigned.
    QCOMPARE(m_view->model()->index(0, 0).data(ProcessListModel::SortRole),
             m_qry.value(m_link->sortModel()->mapToSource(m_view->model()->index(0, 0)).row(),
                         m_qry.fieldIndex(QStringLiteral("id"))));
}

void tst_ProcessList::missingFieldShowsItsNameAndEmptyCells()
{
    QVERIFY(query(foreignProcedure));
    ProcessListModel *model = m_link->model();
    QCOMPARE(model->rowCount(), 2);
    // A missing field still keeps its header name, and fieldIndex reports −1.
    QCOMPARE(model->headerData(1, Qt::Horizontal).toString(), QStringLiteral("标志"));
    QCOMPARE(model->headerData(14, Qt::Horizontal).toString(), QStringLiteral("进程的SQL语句"));
    QCOMPARE(model->fieldIndex(14), -1);
    for (int row = 0; row < 2; ++row) {
        QVERIFY(model->index(row, 1).data().toString().isEmpty());
        QVERIFY(model->index(row, 14).data().toString().isEmpty());
        // Column 9 is also absent from this result, so it is empty too.
        QVERIFY(model->index(row, 9).data().toString().isEmpty());
    }
    // 进程ID is found at its own position in this result, second rather than third.
    QCOMPARE(model->index(1, 2).data().toInt(), 53);
    // Compared by prefix, since the column is typed nchar(128).
    QVERIFY(model->index(1, 6).data().toString().startsWith(QLatin1String("app")));
}

void tst_ProcessList::focusedRowAndCurrentRecordMoveTogether()
{
    QVERIFY(query(fourSessions));
    // After opening, the focus is on the first record.
    QCOMPARE(m_view->currentIndex().row(), 0);
    QCOMPARE(m_qry.currentRow(), 0);
    QVERIFY(m_view->selectionModel()->isRowSelected(0, {}));

    m_view->setFocus();
    // The Down key moves the view to row 1, and qry follows.
    QTest::keyClick(m_view, Qt::Key_Down);
    QCOMPARE(m_qry.currentRow(), 1);

    m_view->sortByColumn(2, Qt::DescendingOrder);   // 1000, 100, 51, 9
    // In source order 9, 51, 100, 1000, record 1 is spid 51, which the descending sort shows at
    // row 2.
    QCOMPARE(m_qry.currentRow(), 1);
    QCOMPARE(m_view->currentIndex().row(), 2);

    m_view->setCurrentIndex(m_view->model()->index(0, 3));
    // View row 0 is spid 1000, which is source record 3.
    QCOMPARE(m_qry.currentRow(), 3);

    m_qry.setCurrentRow(0);   // spid 9, the last row in this order
    QCOMPARE(m_view->currentIndex().row(), 3);
    QCOMPARE(m_view->selectionModel()->selectedRows().size(), 1);
    QCOMPARE(m_view->selectionModel()->selectedRows().first().row(), 3);

    // A fresh result focuses its first record again, wherever the sort put it.
    QVERIFY(query(fourSessions));
    QCOMPARE(m_qry.currentRow(), 0);
    QCOMPARE(m_view->currentIndex().row(), 3);
}

void tst_ProcessList::drawsEmptyTextOnlyWithoutRows()
{
    // Sets the empty text, then grabs the view as drawn.
    const auto render = [this](const QString &emptyText) {
        m_view->setEmptyText(emptyText);
        return m_view->grab().toImage();
    };
    QCOMPARE(m_view->emptyText(), QString());
    m_view->setEmptyText(QStringLiteral("无转并房记录"));
    QCOMPARE(m_view->model()->rowCount(), 0);
    // Without rows, the empty text changes the picture.
    QVERIFY(render(QStringLiteral("无转并房记录")) != render(QString()));

    QVERIFY(query(fourSessions));
    // With rows, the empty text is not drawn at all.
    QVERIFY(render(QStringLiteral("无转并房记录")) == render(QString()));

    m_qry.close();
    QVERIFY(render(QStringLiteral("无转并房记录")) != render(QString()));
}

void tst_ProcessList::viewSettings()
{
    QVERIFY(query(fourSessions));
    QCOMPARE(m_view->editTriggers(), QAbstractItemView::NoEditTriggers);
    QVERIFY(!(m_view->model()->flags(m_view->model()->index(0, 0)) & Qt::ItemIsEditable));
    QCOMPARE(m_view->selectionBehavior(), QAbstractItemView::SelectRows);
    QCOMPARE(m_view->selectionMode(), QAbstractItemView::SingleSelection);
    QVERIFY(m_view->verticalHeader()->isHidden());
    QVERIFY(m_view->horizontalHeader()->sectionsMovable());
    QCOMPARE(m_view->horizontalHeader()->sectionResizeMode(0), QHeaderView::Interactive);

    int total = 0;
    const auto &columns = processListColumns();
    for (int c = 0; c < columns.size(); ++c) {
        QCOMPARE(m_view->columnWidth(c), columns[c].width);
        auto *column = m_view->findChild<GridColumn *>(QLatin1String(columns[c].objectName));
        QVERIFY2(column, columns[c].objectName);
        QCOMPARE(column->logicalIndex(), c);
        total += columns[c].width;
    }
    // The widths add up to 1966, more than the view's 1582, so the horizontal scrollbar gets a
    // range.
    QCOMPARE(total, 1966);
    QVERIFY(m_view->horizontalScrollBar()->maximum() > 0);

    // Clicking a row selects the whole row and only it.
    const QRect cell = m_view->visualRect(m_view->model()->index(2, 3));
    QTest::mouseClick(m_view->viewport(), Qt::LeftButton, {}, cell.center());
    QCOMPARE(m_view->selectionModel()->selectedRows().size(), 1);
    // One selected row covers all 15 columns.
    QCOMPARE(m_view->selectionModel()->selectedIndexes().size(), 15);
    // No sort is active in this fresh view, so view row 2 is source record 2.
    QCOMPARE(m_qry.currentRow(), 2);
}

QTEST_MAIN(tst_ProcessList)
#include "tst_processlist.moc"
