#include "Unit2.h"
#include "ui_Unit2.h"

#include "windowlook.h"

#include <QKeyEvent>

TfrmViewSQL *frmViewSQL = nullptr;

TfrmViewSQL::TfrmViewSQL(QWidget *parent) : QDialog(parent), ui(new Ui::TfrmViewSQL)
{
    ui->setupUi(this);
    Memo1 = ui->Memo1;
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    setFont(designFont(QStringLiteral("MS Sans Serif"), 8));
    placeWindow(this, QRect(192, 114, 1009, 638));
}

TfrmViewSQL::~TfrmViewSQL()
{
    delete ui;
}

void TfrmViewSQL::setStatementText(const QString &text)
{
    Memo1->setPlainText(text);
}

QString TfrmViewSQL::statementText() const
{
    return Memo1->toPlainText();
}

void TfrmViewSQL::keyPressEvent(QKeyEvent *event)
{
    if (event->matches(QKeySequence::Cancel)) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}
