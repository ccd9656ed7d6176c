#pragma once

#include <QWidget>

namespace Ui {
class TForm1;
}
class ChainTreeModel;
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

    // Beside Button1: the switch between the designed list and the chain view, and what
    // the last query could not see (a missing right, unreadable waits).
    QPushButton *btnChainView = nullptr;
    QLabel *lblWarning = nullptr;
    ChainView *chainView = nullptr;
    ChainTreeModel *chainModel = nullptr;

    Connection *cn = nullptr;
    ResultSet *qry = nullptr;
    DataSource *DataSource1 = nullptr;

    // Runs the lock query for Edit1's address with Memo1's script; errors go to the
    // error box.
    void Button1Click();
    // Shows the current record's statement in a modal viewer, when `qry` has rows.
    void grddbvTransRoomsDblClick();
    // Shows the chain view instead of the designed list, or the list again.
    void showChainView(bool chain);

private:
    Ui::TForm1 *ui;
};

// The main window for the life of the program.
extern TForm1 *Form1;
