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
