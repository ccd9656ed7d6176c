#include "Unit1.h"
#include "Unit2.h"
#include "chaintreemodel.h"
#include "chainview.h"
#include "datasource.h"
#include "livequery.h"
#include "modalcloser.h"
#include "processlistmodel.h"
#include "processlistview.h"
#include "resultset.h"
#include "standinserver.h"

#include <QAbstractItemModelTester>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTest>

#include <memory>

// The chain view beside the designed list, and what the window says about the login.
class tst_ChainView : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void switchesBetweenListAndTree();
    void doubleClickShowsThatSessionsStatement();
    void listRowsNameTheirBlockerAndCount();
    void warnsWhenTheLoginSeesOnlyItself();

private:
    bool query(const QString &scenario);
    QModelIndex nodeIndex(qint64 spid) const;

    std::unique_ptr<TForm1> m_form;
    StandinServer m_standin;
};

bool tst_ChainView::query(const QString &scenario)
{
    QString error;
    if (!m_standin.start(scenario, &error)) {
        qWarning() << error;
        return false;
    }
    m_form = std::make_unique<TForm1>();
    m_form->show();
    if (!QTest::qWaitForWindowExposed(m_form.get()))
        return false;
    new QAbstractItemModelTester(m_form->chainModel, QAbstractItemModelTester::FailureReportingMode::QtTest,
                                 m_form->chainModel);
    m_form->Edit1->setText(m_standin.address());
    bool errorShown = false;
    ModalWatch watch([&errorShown](QWidget *modal) {
        errorShown = true;
        modal->close();
    });
    m_form->Button1->click();
    if (!QTest::qWaitFor([this] { return !m_form->live->isRunning(); }, 60000))
        return false;
    QCoreApplication::processEvents();
    return !errorShown && m_form->qry->isOpen();
}

QModelIndex tst_ChainView::nodeIndex(qint64 spid) const
{
    const ChainTreeModel *model = m_form->chainModel;
    const QModelIndexList found = model->match(model->index(0, 1), Qt::DisplayRole, QString::number(spid),
                                               1, Qt::MatchExactly | Qt::MatchRecursive);
    return found.isEmpty() ? QModelIndex() : found.first().siblingAtColumn(0);
}

void tst_ChainView::cleanup()
{
    m_form.reset();
    qunsetenv("MORVANE_USER");
    qunsetenv("MORVANE_PASSWORD");
}

void tst_ChainView::switchesBetweenListAndTree()
{
    QVERIFY(query(QStringLiteral("parallel.json")));
    QVERIFY(m_form->grddbvTransRooms->isVisible());
    QVERIFY(!m_form->chainView->isVisible());
    const int listRows = m_form->grddbvTransRooms->model()->rowCount();

    m_form->btnChainView->click();
    QVERIFY(m_form->chainView->isVisible());
    QVERIFY(!m_form->grddbvTransRooms->isVisible());
    QCOMPARE(m_form->chainSplitter->geometry(), m_form->grddbvTransRooms->geometry());

    // One head, the parallel session, its threads folded into it; everything expanded.
    const ChainTreeModel *model = m_form->chainModel;
    QCOMPARE(model->rowCount(), 1);
    const QModelIndex head = model->index(0, 0);
    QVERIFY(model->data(head).toString().contains(QStringLiteral("自身阻塞")));
    QCOMPARE(model->data(head.siblingAtColumn(3)).toString(), QStringLiteral("2"));
    const QModelIndex last = nodeIndex(72);
    QVERIFY(last.isValid());
    QCOMPARE(last.parent().parent(), head);
    QVERIFY(m_form->chainView->isExpanded(last.parent()));
    QCOMPARE(model->data(last.siblingAtColumn(4)).toString(), QStringLiteral("20.1 秒"));

    m_form->btnChainView->click();
    QVERIFY(m_form->grddbvTransRooms->isVisible());
    QCOMPARE(m_form->grddbvTransRooms->model()->rowCount(), listRows);
}

void tst_ChainView::doubleClickShowsThatSessionsStatement()
{
    QVERIFY(query(QStringLiteral("parallel.json")));
    m_form->btnChainView->click();
    const QModelIndex index = nodeIndex(71);
    QVERIFY(index.isValid());
    const int row = m_form->chainModel->rowOfNode(m_form->chainModel->nodeOf(index));
    QString expected;
    m_form->qry->setCurrentRow(row);
    QVERIFY(!m_form->qry->fieldAsText(QStringLiteral("进程的SQL语句"), &expected));
    m_form->qry->setCurrentRow(0);

    QString shown;
    whenModalShown([&shown](QWidget *modal) {
        if (auto *viewer = qobject_cast<TfrmViewSQL *>(modal)) {
            shown = viewer->statementText();
            viewer->close();
        }
    });
    ChainView *view = m_form->chainView;
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(index.siblingAtColumn(1)).center());
    QCoreApplication::processEvents();
    QVERIFY(!expected.isEmpty());
    QCOMPARE(shown, expected);
}

void tst_ChainView::listRowsNameTheirBlockerAndCount()
{
    QVERIFY(query(QStringLiteral("parallel.json")));
    const QAbstractItemModel *list = m_form->grddbvTransRooms->model();
    QHash<qint64, QStringList> tips;
    for (int r = 0; r < list->rowCount(); ++r)
        tips[list->index(r, 2).data().toLongLong()] << list->index(r, 0).data(Qt::ToolTipRole).toString();
    QVERIFY2(tips[72].contains(QStringLiteral("被进程 71 阻塞")), qPrintable(tips[72].join('|')));
    QVERIFY2(tips[70].join('|').contains(QStringLiteral("阻塞 2 个进程")), qPrintable(tips[70].join('|')));
    QVERIFY2(tips[70].join(QLatin1Char('|')).contains(QStringLiteral("被自身的线程阻塞")), qPrintable(tips[70].join('|')));
}

void tst_ChainView::warnsWhenTheLoginSeesOnlyItself()
{
    qputenv("MORVANE_USER", "monitor");
    qputenv("MORVANE_PASSWORD", "Monitor-Only-2026");
    QVERIFY(query(QStringLiteral("no-view-state.json")));
    QVERIFY(m_form->lblWarning->isVisible());
    QVERIFY(m_form->lblWarning->text().contains(QStringLiteral("VIEW SERVER STATE")));
    QVERIFY(m_form->lblWarning->geometry().left() > m_form->Button1->geometry().right());

    // The one row it sees is its own, and the chain view says so.
    QCOMPARE(m_form->qry->recordCount(), 1);
    QVERIFY(m_form->chainModel->data(m_form->chainModel->index(0, 0)).toString()
                .contains(QStringLiteral("本工具的会话")));

    // A login that sees everything gets no warning.
    cleanup();
    QVERIFY(query(QStringLiteral("parallel.json")));
    QVERIFY(!m_form->lblWarning->isVisible());
}

QTEST_MAIN(tst_ChainView)
#include "tst_chainview.moc"
