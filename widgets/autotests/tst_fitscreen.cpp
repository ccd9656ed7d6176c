#include "Unit1.h"
#include "Unit2.h"
#include "historywindow.h"
#include "windowlook.h"

#include <QFrame>
#include <QLabel>
#include <QSplitter>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QPushButton>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>

// Run on a 1366×768 screen: the designed 1603×857 window does not fit and is brought in.
class tst_FitScreen : public QObject
{
    Q_OBJECT

private slots:
    void fitFrame_data();
    void fitFrame();
    void mainWindowFitsTheScreen();
    void viewerKeepsItsDesign();
    void historyWindowFitsAndRemembers();
};

void tst_FitScreen::fitFrame_data()
{
    QTest::addColumn<QRect>("designed");
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QRect>("fitted");
    const QRect laptop(0, 0, 1366, 768);
    QTest::newRow("fits") << QRect(192, 114, 1009, 638) << laptop << QRect(192, 114, 1009, 638);
    QTest::newRow("too big") << QRect(4, 7, 1603, 857) << laptop << QRect(0, 0, 1366, 768);
    QTest::newRow("moved in") << QRect(900, 500, 600, 400) << laptop << QRect(766, 368, 600, 400);
    QTest::newRow("panel on top") << QRect(4, 7, 800, 600) << QRect(0, 32, 1366, 736)
                                  << QRect(4, 32, 800, 600);
}

void tst_FitScreen::fitFrame()
{
    QFETCH(QRect, designed);
    QFETCH(QRect, available);
    QTEST(::fitFrame(designed, available), "fitted");
}

void tst_FitScreen::mainWindowFitsTheScreen()
{
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    QCOMPARE(screen.size(), QSize(1366, 768));
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QVERIFY2(screen.contains(form.frameGeometry()), qPrintable(QDebug::toString(form.frameGeometry())));
    // The grid and with it both scroll bars stay inside the window.
    QVERIFY(form.rect().contains(form.grdChangeRoomList->geometry()));
    QVERIFY(form.rect().contains(form.Button1->geometry()));
}

void tst_FitScreen::viewerKeepsItsDesign()
{
    TfrmViewSQL viewer;
    viewer.show();
    QVERIFY(QTest::qWaitForWindowExposed(&viewer));
    QCOMPARE(viewer.frameGeometry(), QRect(192, 114, 1009, 638));
}

void tst_FitScreen::historyWindowFitsAndRemembers()
{
    QTemporaryDir state;
    qputenv("XDG_STATE_HOME", QFile::encodeName(state.path()));
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    const QString none = state.filePath(QStringLiteral("none.sqlite"));
    int chartHeight = 0;
    {
        // Designed 1200×800: brought onto the screen, its state line and the list whole.
        HistoryWindow history(none);
        history.show();
        QVERIFY(QTest::qWaitForWindowExposed(&history));
        QVERIFY2(screen.contains(history.frameGeometry()), qPrintable(QDebug::toString(history.frameGeometry())));
        QVERIFY(history.rect().contains(history.lblState->geometry()));
        const QRect list(history.lstIncidents->mapTo(&history, QPoint()), history.lstIncidents->size());
        QVERIFY(history.rect().contains(list));
        history.resize(1000, 600);
        auto *split = history.findChild<QSplitter *>(QStringLiteral("splitChart"));
        QVERIFY(split);
        const QList<int> before = split->sizes();
        split->setSizes({before.first() + 60, before.last() - 60});
        chartHeight = split->sizes().first();
        QVERIFY(chartHeight != before.first());
        history.close();
    }
    // The next run opens it as it was left.
    HistoryWindow again(none);
    again.show();
    QVERIFY(QTest::qWaitForWindowExposed(&again));
    QCOMPARE(again.size(), QSize(1000, 600));
    QCOMPARE(again.findChild<QSplitter *>(QStringLiteral("splitChart"))->sizes().first(), chartHeight);
}

QTEST_MAIN(tst_FitScreen)
#include "tst_fitscreen.moc"
