#pragma once

#include <QWidget>

namespace Ui {
class TForm1;
}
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

    Connection *cn = nullptr;
    ResultSet *qry = nullptr;
    DataSource *DataSource1 = nullptr;

    // Runs the lock query for Edit1's address with Memo1's script; errors go to the
    // error box.
    void Button1Click();
    // Shows the current record's statement in a modal viewer, when `qry` has rows.
    void grddbvTransRoomsDblClick();

private:
    Ui::TForm1 *ui;
};

// The main window for the life of the program.
extern TForm1 *Form1;
