#pragma once

#include <QDialog>
#include <QString>

namespace Ui {
class TfrmViewSQL;
}
class QPlainTextEdit;

// The statement viewer: one session's last statement in a word-wrapped box. Closed only
// through the window frame; Escape does not close it.
class TfrmViewSQL : public QDialog
{
    Q_OBJECT
public:
    explicit TfrmViewSQL(QWidget *parent = nullptr);
    ~TfrmViewSQL() override;

    // Shows `text` unchanged.
    void setStatementText(const QString &text);
    [[nodiscard]] QString statementText() const;

    QPlainTextEdit *Memo1 = nullptr;

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    Ui::TfrmViewSQL *ui;
};

// The viewer while one exists, else null.
extern TfrmViewSQL *frmViewSQL;
