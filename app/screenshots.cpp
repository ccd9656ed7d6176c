// Makes the README's pictures from the real window: queries the server at ADDRESS,
// saves the main window as OUTDIR/mainwindow.png and, as OUTDIR/viewer.png, the statement
// viewer of the row whose statement is longest, preferring statements with Chinese text. Run by tools/screenshots.sh.
#include "Unit1.h"
#include "Unit2.h"
#include "processlistview.h"
#include "resultset.h"
#include "sqltext.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <cstdio>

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

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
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
    QTimer::singleShot(0, &app, [&failure] {
        if (QWidget *modal = QApplication::activeModalWidget()) {
            failure = modal->property("text").toString();
            modal->close();
        }
    });
    Form1->Edit1->setText(address);
    Form1->Button1->click();
    QCoreApplication::processEvents();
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

    bool saved = false;
    QTimer::singleShot(0, &app, [&saved, &out] {
        if (QWidget *viewer = QApplication::activeModalWidget()) {
            saved = save(viewer, out.filePath(QStringLiteral("viewer.png")));
            viewer->close();
        }
    });
    Form1->grddbvTransRoomsDblClick();
    delete Form1;
    Form1 = nullptr;
    return saved ? 0 : 1;
}
