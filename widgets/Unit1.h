#pragma once

#include <QWidget>

namespace Ui {
class TForm1;
}
class ChainTreeModel;
class LiveQuery;
class SessionActions;
class WindowRecorder;
class QComboBox;
class ChainView;
class Connection;
class DataSource;
class GridLevel;
class ProcessListView;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSplitter;
class SessionDetail;
class ResultSet;

// The main window: the address box, the query button, the creation-script box (covered
// by the grid) and the process list over `qry`.
class TForm1 : public QWidget
{
    Q_OBJECT
public:
    explicit TForm1(QWidget *parent = nullptr);
    ~TForm1() override;

    QLabel *Label1 = nullptr;
    QPlainTextEdit *Memo1 = nullptr;
    QPushButton *Button1 = nullptr;
    QLineEdit *Edit1 = nullptr;
    QFrame *grdChangeRoomList = nullptr;
    GridLevel *grdChangeRoomListLevel1 = nullptr;
    ProcessListView *grddbvTransRooms = nullptr;

    // Beside Button1: the switch between the designed list and the chain view, automatic
    // refresh, the cancel of a running query, the query's state (running, when the rows
    // were read, what failed) and what the last query could not see (a missing right,
    // unreadable waits).
    QPushButton *btnChainView = nullptr;
    QComboBox *cmbRefresh = nullptr;
    QPushButton *btnCancel = nullptr;
    QLabel *lblStatus = nullptr;
    QLabel *lblWarning = nullptr;
    ChainView *chainView = nullptr;
    ChainTreeModel *chainModel = nullptr;
    // The chain view above, the selected session's detail pane below.
    QSplitter *chainSplitter = nullptr;
    SessionDetail *sessionDetail = nullptr;
    // Runs the query off the window's thread.
    LiveQuery *live = nullptr;
    // The rows' context menu and Ctrl+C: ending a session, copying.
    SessionActions *actions = nullptr;
    // The 历史 button, the recording of each snapshot, alerts and the history window.
    WindowRecorder *history = nullptr;

    Connection *cn = nullptr;
    ResultSet *qry = nullptr;
    DataSource *DataSource1 = nullptr;

    // Starts the lock query for Edit1's address with Memo1's script (the list empties at
    // once; the rows come when the query ends, off the window's thread); errors go to the
    // error box. Ignored while a query runs.
    void Button1Click();
    // Shows the current record's statement in a modal viewer, when `qry` has rows.
    void grddbvTransRoomsDblClick();
    // Shows the chain view instead of the designed list, or the list again.
    void showChainView(bool chain);

protected:
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void createStrip();

    Ui::TForm1 *ui;
    bool m_fitted = false;
    bool m_closeAfterKill = false;
};

// The main window for the life of the program.
extern TForm1 *Form1;
