#pragma once

#include <QObject>

class QAbstractItemView;

// Shows a cell's whole text as its tooltip when the column is too narrow for it, in a
// view whose model gives no tooltip of its own there. Owned by the view.
class ElidedTips : public QObject
{
    Q_OBJECT
public:
    static void install(QAbstractItemView *view);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    explicit ElidedTips(QAbstractItemView *view);
    QAbstractItemView *m_view;
};
