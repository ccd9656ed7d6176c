#pragma once

#include <QApplication>
#include <QTimer>
#include <QWidget>

// Queues `handle` to run on the modal window that the code under test is about to show
// (the call runs inside that window's own event loop). `handle` gets the active modal
// widget, or null when none was shown, and must close it.
template<class Handler>
void whenModalShown(Handler handle)
{
    QTimer::singleShot(0, qApp, [handle] { handle(QApplication::activeModalWidget()); });
}

// While it lives, hands the first modal window that appears, at any depth of event loops,
// to `handle`, which must close it. For modal windows that come from work finishing
// later, such as a query's error box.
class ModalWatch
{
public:
    template<class Handler>
    explicit ModalWatch(Handler handle)
    {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, [this, handle] {
            if (QWidget *modal = QApplication::activeModalWidget()) {
                m_timer.stop();
                handle(modal);
            }
        });
        m_timer.start();
    }

private:
    QTimer m_timer;
};
