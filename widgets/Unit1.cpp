#include "Unit1.h"
#include "ui_Unit1.h"

#include "Unit2.h"
#include "chaintreemodel.h"
#include "chainview.h"
#include "connection.h"
#include "datasource.h"
#include "errorbox.h"
#include "lockquery.h"
#include "processlistmodel.h"
#include "processlistview.h"
#include "resultset.h"
#include "settings.h"
#include "snapshot.h"
#include "sqltext.h"
#include "windowlook.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

TForm1 *Form1 = nullptr;

TForm1::TForm1(QWidget *parent) : QWidget(parent), ui(new Ui::TForm1)
{
    ui->setupUi(this);
    Label1 = ui->Label1;
    Memo1 = ui->Memo1;
    Button1 = ui->Button1;
    Edit1 = ui->Edit1;
    grdChangeRoomList = ui->grdChangeRoomList;
    grddbvTransRooms = ui->grddbvTransRooms;
    grdChangeRoomListLevel1 =
        new GridLevel("grdChangeRoomListLevel1", grddbvTransRooms, grdChangeRoomList);

    setFont(designFont(QStringLiteral("Tahoma"), 8));
    placeWindow(this, QRect(4, 7, 1603, 857));
    Memo1->setPlainText(Sql::creationScript());

    cn = new Connection(this);
    cn->setSettings(Settings::load());
    qry = new ResultSet(cn, this);
    qry->setCommandText(Sql::runStatement());
    DataSource1 = new DataSource(qry, this);
    DataSource1->setObjectName(QStringLiteral("DataSource1"));
    DataSource1->attach(grddbvTransRooms);
    grddbvTransRooms->setupColumns();

    chainModel = new ChainTreeModel(qry, this);
    chainView = new ChainView(grdChangeRoomList);
    chainView->setModel(chainModel);
    chainView->setupColumns();
    chainView->hide();
    grdChangeRoomList->layout()->addWidget(chainView);
    DataSource1->model()->setForest(&chainModel->forest());

    btnChainView = new QPushButton(QStringLiteral("阻塞链"), this);
    btnChainView->setObjectName(QStringLiteral("btnChainView"));
    btnChainView->setCheckable(true);
    btnChainView->setAutoDefault(false);
    btnChainView->setToolTip(QStringLiteral("按阻塞链显示：谁阻塞了谁、阻塞了多少、等了多久"));
    btnChainView->setGeometry(295, 8, 75, 25);
    lblWarning = new QLabel(this);
    lblWarning->setObjectName(QStringLiteral("lblWarning"));
    lblWarning->setGeometry(380, 8, 1200, 25);
    lblWarning->setStyleSheet(QStringLiteral("color: #b00000;"));
    lblWarning->hide();
    QWidget::setTabOrder(grddbvTransRooms, btnChainView);

    connect(btnChainView, &QPushButton::toggled, this, &TForm1::showChainView);
    connect(chainView, &ChainView::dblClick, this, [this](int node) {
        const int row = chainModel->rowOfNode(node);
        if (row < 0)
            return;
        qry->setCurrentRow(row);
        grddbvTransRoomsDblClick();
    });
    connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
    connect(grddbvTransRooms, &ProcessListView::dblClick, this,
            &TForm1::grddbvTransRoomsDblClick);

    // Typing right after start goes to the address box, never to the covered script box.
    Edit1->setFocus();
}

TForm1::~TForm1()
{
    delete ui;
}

void TForm1::Button1Click()
{
    // Rows of an earlier query never stand under a failed one.
    qry->close();
    lblWarning->hide();
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const Outcome outcome = runLockQuery(*cn, *qry, Edit1->text(), Memo1->toPlainText());
    Snapshot snapshot;
    if (!outcome)
        snapshot = readSnapshot(*cn, *qry);
    QApplication::restoreOverrideCursor();
    if (outcome) {
        showErrorBox(this, *outcome);
        return;
    }
    chainModel->setForest(snapshot.forest, snapshot.context.ownSpid);
    const QStringList warnings = snapshot.warnings();
    lblWarning->setText(warnings.join(QStringLiteral("　")));
    lblWarning->setToolTip(warnings.join(QLatin1Char('\n')));
    lblWarning->setVisible(!warnings.isEmpty());
}

void TForm1::showChainView(bool chain)
{
    if (btnChainView->isChecked() != chain)
        btnChainView->setChecked(chain); // comes back here through toggled()
    grddbvTransRooms->setVisible(!chain);
    chainView->setVisible(chain);
    if (chain)
        chainView->setFocus();
    else
        grddbvTransRooms->setFocus();
}

void TForm1::grddbvTransRoomsDblClick()
{
    if (!qry->isOpen() || qry->recordCount() == 0)
        return;
    // The viewer lives for this call, whichever way it ends.
    frmViewSQL = new TfrmViewSQL(this);
    struct Release
    {
        ~Release()
        {
            delete frmViewSQL;
            frmViewSQL = nullptr;
        }
    } release;
    QString text;
    if (const Outcome outcome = qry->fieldAsText(Sql::statementColumn(), &text)) {
        showErrorBox(this, *outcome);
        return;
    }
    frmViewSQL->setStatementText(text);
    frmViewSQL->exec();
}
