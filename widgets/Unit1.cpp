#include "Unit1.h"
#include "ui_Unit1.h"

#include "Unit2.h"
#include "chaintreemodel.h"
#include "chainview.h"
#include "connection.h"
#include "datasource.h"
#include "errorbox.h"
#include "livequery.h"
#include "sessionactions.h"
#include "sessiondetail.h"
#include "processlistmodel.h"
#include "processlistview.h"
#include "resultset.h"
#include "settings.h"
#include "sqltext.h"
#include "windowlook.h"
#include "windowrecorder.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QSplitter>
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
    // On a screen smaller than the design the window was shrunk: the grid then keeps
    // within it, so its scroll bars stay in reach.
    m_fitted = size() != QSize(1603, 857);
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
    // The chain view and its detail pane share the list's place, one above the other.
    chainSplitter = new QSplitter(Qt::Vertical, grdChangeRoomList);
    chainSplitter->setObjectName(QStringLiteral("chainSplitter"));
    chainSplitter->setChildrenCollapsible(false);
    chainSplitter->setAutoFillBackground(true);
    chainView = new ChainView(chainSplitter);
    chainView->setModel(chainModel);
    chainView->setupColumns();
    chainSplitter->addWidget(chainView);
    chainSplitter->hide();
    grdChangeRoomList->layout()->addWidget(chainSplitter);
    DataSource1->model()->setForest(&chainModel->forest());

    createStrip();
    live = new LiveQuery({this, qry, grddbvTransRooms, chainView, chainModel, lblStatus, lblWarning,
                          btnCancel, cmbRefresh},
                         [this] { return qMakePair(Edit1->text(), Memo1->toPlainText()); }, this);
    live->setSettings(cn->settings());
    actions = new SessionActions({this, qry, grddbvTransRooms, chainView, chainModel, live}, this);
    connect(actions, &SessionActions::killFinished, this, [this] {
        if (m_closeAfterKill)
            close();
    });
    sessionDetail = new SessionDetail(chainModel, &live->runner(), [this] { return live->rowsAddress(); },
                                      chainSplitter);
    chainSplitter->addWidget(sessionDetail);
    chainSplitter->setStretchFactor(0, 3);
    chainSplitter->setStretchFactor(1, 1);
    connect(chainView->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex &current) { sessionDetail->showNode(chainModel->nodeOf(current)); });
    connect(chainModel, &QAbstractItemModel::modelReset, this,
            [this] { sessionDetail->showNode(chainModel->nodeOf(chainView->currentIndex())); });
    history = new WindowRecorder(this);
    history->button->setGeometry(552, 8, 60, 25);
    QWidget::setTabOrder(btnCancel, history->button);
    // The chain view and its pane stand where the grid does, hidden when it shows.
    QWidget::setTabOrder(grddbvTransRooms, chainView);
    QWidgetList pane;
    for (QWidget *w = sessionDetail->nextInFocusChain(); w != sessionDetail; w = w->nextInFocusChain())
        if (sessionDetail->isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus))
            pane << w;
    QWidget *previous = chainView;
    for (QWidget *w : std::as_const(pane)) {
        QWidget::setTabOrder(previous, w);
        previous = w;
    }
    QWidget::setTabOrder(previous, btnChainView);

    connect(btnChainView, &QPushButton::toggled, this, &TForm1::showChainView);
    connect(cmbRefresh, qOverload<int>(&QComboBox::currentIndexChanged), this,
            [this](int index) { live->setRefreshSeconds(LiveQuery::refreshChoices().value(index)); });
    connect(chainView, &ChainView::dblClick, this, [this](int node) {
        const int row = chainModel->rowOfNode(node);
        if (row < 0)
            return;
        qry->setCurrentRow(row);
        grddbvTransRoomsDblClick();
    });
    connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
    connect(Edit1, &QLineEdit::returnPressed, this, &TForm1::Button1Click);
    connect(new QShortcut(QKeySequence(Qt::Key_F5), this), &QShortcut::activated, this,
            &TForm1::Button1Click);
    connect(new QShortcut(QKeySequence(Qt::Key_Escape), this), &QShortcut::activated, live,
            &LiveQuery::cancel);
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
    live->runNow();
}

void TForm1::createStrip()
{
    btnChainView = new QPushButton(QStringLiteral("阻塞链"), this);
    btnChainView->setObjectName(QStringLiteral("btnChainView"));
    btnChainView->setCheckable(true);
    btnChainView->setAutoDefault(false);
    btnChainView->setToolTip(QStringLiteral("按阻塞链显示：谁阻塞了谁、阻塞了多少、等了多久"));
    btnChainView->setGeometry(295, 8, 75, 25);

    cmbRefresh = new QComboBox(this);
    cmbRefresh->setObjectName(QStringLiteral("cmbRefresh"));
    for (int seconds : LiveQuery::refreshChoices())
        cmbRefresh->addItem(seconds == 0 ? QStringLiteral("不自动刷新")
                                         : QStringLiteral("每 %1 秒刷新").arg(seconds));
    cmbRefresh->setToolTip(QStringLiteral("自动刷新：新数据到后一次换上，保留焦点、排序和滚动位置"));
    cmbRefresh->setGeometry(376, 9, 104, 23);

    btnCancel = new QPushButton(QStringLiteral("取消"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    btnCancel->setAutoDefault(false);
    btnCancel->setToolTip(QStringLiteral("停止正在进行的查询（Esc）"));
    btnCancel->setGeometry(486, 8, 60, 25);

    lblStatus = new QLabel(this);
    lblStatus->setObjectName(QStringLiteral("lblStatus"));
    lblStatus->setGeometry(618, 4, 964, 14);
    lblWarning = new QLabel(this);
    lblWarning->setObjectName(QStringLiteral("lblWarning"));
    lblWarning->setGeometry(618, 19, 964, 14);
    lblWarning->setStyleSheet(QStringLiteral("color: #b00000;"));
    lblWarning->hide();

    QWidget::setTabOrder(grddbvTransRooms, btnChainView);
    QWidget::setTabOrder(btnChainView, cmbRefresh);
    QWidget::setTabOrder(cmbRefresh, btnCancel);
}

void TForm1::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (m_fitted)
        grdChangeRoomList->setGeometry(1, 35, qMin(1582, width() - 2), qMin(778, height() - 36));
}

void TForm1::closeEvent(QCloseEvent *event)
{
    // A KILL under way is never interrupted: the window closes once its answer is in
    // (within the query time-out) and written to the audit file.
    if (actions->killUnderWay()) {
        event->ignore();
        m_closeAfterKill = true;
        actions->closeAfterKill();
        lblStatus->setText(QStringLiteral("正在等待 KILL 的结果，收到后关闭窗口…"));
        return;
    }
    // The worker finishes (or is dropped) when the window's query machinery goes.
    live->cancel();
    QWidget::closeEvent(event);
}

void TForm1::showChainView(bool chain)
{
    if (btnChainView->isChecked() != chain)
        btnChainView->setChecked(chain); // comes back here through toggled()
    grddbvTransRooms->setVisible(!chain);
    chainSplitter->setVisible(chain);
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
