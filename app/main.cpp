#include "Unit1.h"
#include "cli.h"

#include <QApplication>
#include <QLineEdit>

int main(int argc, char **argv)
{
    if (isCommandLineMode(argc, argv)) {
        QCoreApplication app(argc, argv);
        return runCommandLine(app.arguments());
    }
    QApplication app(argc, argv);
    QApplication::setApplicationVersion(QStringLiteral("1.0.0.1"));
    Form1 = new TForm1;
    // An address named on the command line fills the address box.
    if (argc > 1)
        if (auto *edit = Form1->findChild<QLineEdit *>(QStringLiteral("Edit1")))
            edit->setText(QString::fromLocal8Bit(argv[1]));
    Form1->show();
    const int code = app.exec();
    delete Form1;
    Form1 = nullptr;
    return code;
}
