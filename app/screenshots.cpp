// Makes the pictures of the README and docs/ from the real window: queries the server at ADDRESS,
// saves the main window as OUTDIR/mainwindow.png and, as OUTDIR/viewer.png, the statement
// viewer of the row whose statement is longest, preferring statements with Chinese text;
// the chain view as OUTDIR/chainview.png, with the first head selected and its locks read
// in the detail pane (chainpane.png), with a head's row menu (rowmenu.png) and the
// KILL confirmation (killconfirm.png);
// then the viewer with its context menu open (viewer-menu.png), the error box of a
// query to a port where nothing listens (errorbox.png) and the history window over a
// made-up day (historywindow.png, and at 1366×768 historywindow-1366.png) and its 死锁 tab
// (deadlocks.png). Run by tools/screenshots.sh.
#include "Unit1.h"
#include "Unit2.h"
#include "chaintreemodel.h"
#include "chainview.h"
#include "livequery.h"
#include "sessiondetail.h"
#include "sessionactions.h"
#include "processlistview.h"
#include "resultset.h"
#include "sqltext.h"
#include "translation.h"
#include "deadlock.h"
#include "deadlockpanel.h"
#include "historywindow.h"
#include "synthetichistory.h"

#include <QEventLoop>
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTableWidget>
#include <QTimer>
#include <cstdio>
#include <memory>

namespace {

bool save(QWidget *widget, const QString &path)
{
    if (!widget->grab().save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("wrote %s\n", qPrintable(path));
    return true;
}

// Until the window's query has ended (its error box, if any, closed).
void waitForQuery()
{
    while (Form1->live->isRunning())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    QCoreApplication::processEvents();
}

// The chain view with the first head's row menu open over it (rowmenu.png), and the
// confirmation that ending it asks for (killconfirm.png), answered with 取消.
bool saveKillPictures(const QDir &out)
{
    const int head = Form1->chainModel->forest().tops().value(0, -1);
    const QModelIndex index = Form1->chainModel->indexOfNode(head, 1);
    if (head < 0 || !index.isValid())
        return false;
    Form1->chainView->setCurrentIndex(index);
    QPixmap shot = Form1->grab();
    std::unique_ptr<QMenu> menu(Form1->actions->menuFor(head));
    const QPoint at = Form1->chainView->viewport()->mapTo(Form1, Form1->chainView->visualRect(index).center());
    menu->popup(Form1->mapToGlobal(at));
    QCoreApplication::processEvents();
    {
        QPainter painter(&shot);
        painter.drawPixmap(at, menu->grab());
    }
    menu.reset();
    const QString menuPath = out.filePath(QStringLiteral("rowmenu.png"));
    if (!shot.save(menuPath))
        return false;
    std::printf("wrote %s\n", qPrintable(menuPath));

    bool saved = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        watch.stop();
        saved = save(box, out.filePath(QStringLiteral("killconfirm.png")));
        for (QAbstractButton *button : box->buttons())
            if (button->text() == QStringLiteral("取消"))
                button->click();
    });
    watch.start(10);
    Form1->actions->endNode(head);
    return saved;
}

// The viewer with its text box's context menu open over it, both in one picture.
bool saveWithMenu(QWidget *viewer, const QString &path)
{
    auto *memo = viewer->findChild<QPlainTextEdit *>(QStringLiteral("Memo1"));
    if (!memo)
        return false;
    memo->selectAll();
    QPixmap shot = viewer->grab();
    QMenu *menu = memo->createStandardContextMenu();
    const QPoint at(80, 60);
    menu->popup(viewer->mapToGlobal(at));
    QCoreApplication::processEvents();
    {
        QPainter painter(&shot);
        painter.drawPixmap(at, menu->grab());
    }
    delete menu;
    if (!shot.save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("wrote %s\n", qPrintable(path));
    return true;
}

// The history window over a made-up day of incidents (historywindow.png), the first
// incident of the busiest hour selected.
bool saveHistoryPicture(const QDir &out)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("history.sqlite"));
    QString error;
    if (!writeSyntheticHistory(path, QDateTime::currentDateTimeUtc(), 1, 36, 1, &error)) {
        std::fprintf(stderr, "history: %s\n", qPrintable(error));
        return false;
    }
    HistoryWindow window(path);
    window.resize(1400, 820);
    window.show();
    window.lstIncidents->selectRow(window.lstIncidents->rowCount() / 2);
    QCoreApplication::processEvents();
    if (!save(&window, out.filePath(QStringLiteral("historywindow.png"))))
        return false;
    // As on a 1366×768 laptop, less a panel.
    window.resize(1366, 738);
    QCoreApplication::processEvents();
    return save(&window, out.filePath(QStringLiteral("historywindow-1366.png")));
}

// The 死锁 tab at 1366×768 over the stand-in's sample deadlocks, the three-process cycle
// selected (deadlocks.png).
bool saveDeadlockPicture(const QDir &out)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("history.sqlite"));
    QString error;
    {
        HistoryStore store;
        if (!store.open(path, &error)) {
            std::fprintf(stderr, "deadlocks: %s\n", qPrintable(error));
            return false;
        }
        QVector<StoredServerEvent> events;
        const QStringList names{QStringLiteral("two-process-key"), QStringLiteral("conversion"),
                                QStringLiteral("parallel-exchange"), QStringLiteral("three-process-cycle")};
        for (int i = 0; i < names.size(); ++i) {
            QFile file(QStringLiteral(DEADLOCK_XML_DIR "/%1.xml").arg(names[i]));
            if (!file.open(QIODevice::ReadOnly))
                return false;
            StoredServerEvent e;
            e.server = QStringLiteral("erp-db01:1433");
            e.time = QDateTime::currentDateTimeUtc().addSecs(-3600 * (4 - i));
            e.identity = names[i];
            e.xml = QString::fromUtf8(file.readAll()).trimmed();
            if (const Parsed<Deadlock> d = parseDeadlock(e.xml); d.value) {
                e.signature = deadlockSignature(*d.value);
                e.objects = d.value->objects().join(QStringLiteral("、"));
            }
            events << e;
        }
        QVector<int> added;
        if (!store.events().add(QStringLiteral("erp-db01:1433"), events, std::nullopt, &added, &error)) {
            std::fprintf(stderr, "deadlocks: %s\n", qPrintable(error));
            return false;
        }
    }
    HistoryWindow window(path);
    window.resize(1366, 738);
    window.show();
    window.findChild<QTabWidget *>(QStringLiteral("tabs"))->setCurrentWidget(window.deadlocks);
    window.deadlocks->lstDeadlocks->selectRow(3);
    QCoreApplication::processEvents();
    return save(&window, out.filePath(QStringLiteral("deadlocks.png")));
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    installQtTranslation(app);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s ADDRESS OUTDIR\n", argv[0]);
        return 2;
    }
    const QString address = QString::fromLocal8Bit(argv[1]);
    const QDir out(QString::fromLocal8Bit(argv[2]));

    Form1 = new TForm1;
    Form1->show();
    Form1->activateWindow();
    QCoreApplication::processEvents();

    // A failing query would leave the error box open; close it and report.
    QString failure;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &app, [&failure, &watch] {
        if (QWidget *modal = QApplication::activeModalWidget()) {
            failure = modal->property("text").toString();
            modal->close();
            watch.stop();
        }
    });
    watch.start(10);
    Form1->Edit1->setText(address);
    Form1->Button1->click();
    waitForQuery();
    watch.stop();
    if (!failure.isEmpty() || !Form1->qry->isOpen()) {
        std::fprintf(stderr, "query failed: %s\n", qPrintable(failure));
        return 1;
    }

    ResultSet *qry = Form1->qry;
    const int statement = qry->fieldIndex(Sql::statementColumn());
    const auto score = [qry, statement](int row) {
        const QString text = ResultSet::displayText(qry->value(row, statement));
        bool chinese = false;
        for (QChar c : text)
            chinese = chinese || c.unicode() >= 0x4e00;
        return text.size() + (chinese ? 100000 : 0);
    };
    int chosen = 0;
    for (int row = 0; statement >= 0 && row < qry->recordCount(); ++row)
        if (score(row) > score(chosen))
            chosen = row;
    qry->setCurrentRow(chosen);
    Form1->grddbvTransRooms->setFocus();
    QCoreApplication::processEvents();
    if (!save(Form1, out.filePath(QStringLiteral("mainwindow.png"))))
        return 1;
    Form1->btnChainView->click();
    QCoreApplication::processEvents();
    if (!save(Form1, out.filePath(QStringLiteral("chainview.png"))))
        return 1;
    {
        const QModelIndex head = Form1->chainModel->index(0, 0);
        Form1->chainView->setCurrentIndex(head);
        auto *detail = Form1->findChild<SessionDetail *>(QStringLiteral("sessionDetail"));
        QEventLoop wait;
        QObject::connect(detail, &SessionDetail::locksShown, &wait, &QEventLoop::quit);
        QTimer::singleShot(20000, &wait, &QEventLoop::quit);
        detail->findChild<QPushButton *>(QStringLiteral("btnLocks"))->click();
        wait.exec();
        if (!save(Form1, out.filePath(QStringLiteral("chainpane.png"))))
            return 1;
    }
    if (!saveKillPictures(out))
        return 1;
    Form1->btnChainView->click();
    QCoreApplication::processEvents();

    bool saved = false;
    QTimer::singleShot(0, &app, [&saved, &out] {
        if (QWidget *viewer = QApplication::activeModalWidget()) {
            saved = save(viewer, out.filePath(QStringLiteral("viewer.png")));
            saved = saved && saveWithMenu(viewer, out.filePath(QStringLiteral("viewer-menu.png")));
            viewer->close();
        }
    });
    Form1->grddbvTransRoomsDblClick();

    // Port 1 on loopback refuses at once.
    bool boxSaved = false;
    QTimer boxWatch;
    QObject::connect(&boxWatch, &QTimer::timeout, &app, [&boxSaved, &boxWatch, &out] {
        if (QWidget *box = QApplication::activeModalWidget()) {
            boxWatch.stop();
            boxSaved = save(box, out.filePath(QStringLiteral("errorbox.png")));
            box->close();
        }
    });
    boxWatch.start(10);
    Form1->Edit1->setText(QStringLiteral("127.0.0.1,1"));
    Form1->Button1->click();
    waitForQuery();
    saved = saved && boxSaved && saveHistoryPicture(out) && saveDeadlockPicture(out);
    delete Form1;
    Form1 = nullptr;
    return saved ? 0 : 1;
}
