#pragma once

#include <QObject>
#include <QSize>
#include <QString>

class QSplitter;
class QWidget;

// Keeps a top-level window's size and place and its splitters' positions between runs,
// in $XDG_STATE_HOME/morvane/windows.ini under `key`. The first time, and whenever the
// remembered place no longer lies on a screen, the window gets its designed size fitted
// into the screen's available area and centred there.
class WindowMemory : public QObject
{
    Q_OBJECT
public:
    WindowMemory(QWidget *window, const QString &key, const QSize &designed);

    // Restores `splitter`'s remembered state and keeps it from now on.
    void remember(QSplitter *splitter);
    // Writes what the window shows now; done on close and hide.
    void save() const;

    [[nodiscard]] static QString path();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *m_window;
    QString m_key;
    QList<QSplitter *> m_splitters;
};
