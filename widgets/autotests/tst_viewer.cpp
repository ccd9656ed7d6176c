/*
 * Checks TfrmViewSQL, a dialog around one QPlainTextEdit, Memo1. The tests cover its fixed
 * designed geometry and window flags, that setStatementText and statementText keep text apart from
 * turning CRLF into one break, that Escape leaves it open while it runs modally, and that the
 * wheel and keys scroll it although both scroll bars are off.
 */
#include "Unit2.h"
#include "modalcloser.h"

#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

class tst_Viewer : public QObject
{
    Q_OBJECT

private slots:
    void designedWindow();
    void showsTextUnchanged_data();
    void showsTextUnchanged();
    void closesOnlyThroughTheFrame();
    void wheelAndKeysScrollWithoutScrollBars();
};

void tst_Viewer::designedWindow()
{
    // Gives the viewer a parent, so its flags are checked as an owned window.
    QWidget owner;
    TfrmViewSQL viewer(&owner);
    viewer.show();
    QVERIFY(QTest::qWaitForWindowExposed(&viewer));
    QCOMPARE(viewer.windowTitle(), QStringLiteral("frmViewSQL"));
    // The outer frame must match these exact coordinates.
    QCOMPARE(viewer.frameGeometry(), QRect(192, 114, 1009, 638));
    QVERIFY(viewer.windowFlags() & Qt::WindowMaximizeButtonHint);
    QVERIFY(viewer.windowFlags() & Qt::WindowMinimizeButtonHint);

    auto *memo = viewer.findChild<QPlainTextEdit *>(QStringLiteral("Memo1"));
    QVERIFY(memo);
    QCOMPARE(viewer.Memo1, memo);
    QCOMPARE(memo->geometry(), QRect(7, 7, 988, 593));
    QCOMPARE(memo->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    QCOMPARE(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(memo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QVERIFY(!memo->isReadOnly());
    QCOMPARE(memo->property("imeName").toString(), QStringLiteral("中文 (简体) - 美式键盘"));

    viewer.resize(400, 300);
    // The memo keeps its size when the window shrinks, so its geometry is fixed rather than laid
    // out.
    QCOMPARE(memo->geometry(), QRect(7, 7, 988, 593));
}

void tst_Viewer::showsTextUnchanged_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("lines");

    // Splitting an empty text still yields one empty line.
    QTest::newRow("empty") << QString() << QStringList{QString()};
    QTest::newRow("chinese-and-padding")
        << QStringLiteral("select * from 客户表 where 名称 = N'张三'   ")
        << QStringList{QStringLiteral("select * from 客户表 where 名称 = N'张三'   ")};
    // CRLF reads back as a single '\n', not as two breaks.
    QTest::newRow("crlf-is-one-break") << QStringLiteral("begin tran\r\nupdate t set a = 1")
                                       << QStringList{"begin tran", "update t set a = 1"};
    // A trailing LF leaves an empty last line.
    QTest::newRow("lone-lf-is-a-break") << QStringLiteral("a\nb\n") << QStringList{"a", "b", ""};
    QTest::newRow("tabs-kept") << QStringLiteral("\tselect 1") << QStringList{"\tselect 1"};
}

void tst_Viewer::showsTextUnchanged()
{
    QFETCH(QString, text);
    QFETCH(QStringList, lines);
    TfrmViewSQL viewer;
    viewer.setStatementText(text);
    QCOMPARE(viewer.statementText().split(QLatin1Char('\n')), lines);
}

void tst_Viewer::closesOnlyThroughTheFrame()
{
    QWidget owner;
    // QPointer becomes null if the dialog is deleted on close, so the final delete is then
    // harmless.
    QPointer<TfrmViewSQL> viewer = new TfrmViewSQL(&owner);
    bool openAfterEscape = false;
    bool wasModal = false;
    // Runs once exec shows the dialog modally; Escape goes to both the memo and the dialog, and
    // close() then ends exec.
    whenModalShown([&](QWidget *modal) {
        wasModal = modal == viewer;
        QTest::keyClick(viewer->Memo1, Qt::Key_Escape);
        QTest::keyClick(viewer, Qt::Key_Escape);
        openAfterEscape = viewer->isVisible();
        viewer->close();
    });
    viewer->exec();
    QVERIFY(wasModal);
    QVERIFY(openAfterEscape);
    QVERIFY(!viewer->isVisible());
    delete viewer;
}

void tst_Viewer::wheelAndKeysScrollWithoutScrollBars()
{
    TfrmViewSQL viewer;
    QStringList lines;
    // 500 rows joined by CRLF, more than the memo shows at once, so there is room to scroll.
    for (int i = 0; i < 500; ++i)
        lines << QStringLiteral("select %1 as 第%1行").arg(i);
    viewer.setStatementText(lines.join(QLatin1String("\r\n")));
    viewer.show();
    QVERIFY(QTest::qWaitForWindowExposed(&viewer));
    QScrollBar *bar = viewer.Memo1->verticalScrollBar();
    QCOMPARE(bar->value(), 0);
    QVERIFY(!bar->isVisible());

    const QPointF at = viewer.Memo1->viewport()->rect().center();
    // A delta of -120 is one wheel notch toward the end of the text.
    QWheelEvent wheel(at, viewer.Memo1->viewport()->mapToGlobal(at), QPoint(), QPoint(0, -120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(viewer.Memo1->viewport(), &wheel);
    const int afterWheel = bar->value();
    QVERIFY(afterWheel > 0);

    viewer.Memo1->setFocus();
    // Ctrl+End must move past where the wheel left the view.
    QTest::keyClick(viewer.Memo1, Qt::Key_End, Qt::ControlModifier);
    QVERIFY(bar->value() > afterWheel);
}

QTEST_MAIN(tst_Viewer)
#include "tst_viewer.moc"
