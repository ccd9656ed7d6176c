/*
 * Builds a critical message box, titled from the application's file path and named errorBox, then
 * blocks in exec until it is closed.
 */
#include "errorbox.h"

#include <QCoreApplication>
#include <QMessageBox>

void showErrorBox(QWidget *parent, const Error &error)
{
    QMessageBox box(QMessageBox::Critical,
                    applicationTitle(QCoreApplication::applicationFilePath()),
                    errorText(error), QMessageBox::Ok, parent);
    box.setObjectName(QStringLiteral("errorBox"));
    box.exec();
}
