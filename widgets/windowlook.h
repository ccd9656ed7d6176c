#pragma once

#include <QFont>
#include <QRect>
#include <QString>

class QWidget;

// Places a top-level window so that its outer frame covers `frame` in screen pixels, as
// far as the window system allows: the client area is `frame` less the frame margins,
// which many window systems make known only after the window is shown, so the size is
// corrected once when they do. Without a frame the client area is `frame`.
void placeWindow(QWidget *window, const QRect &frame);

// The design's font when installed, else the closest installed sans-serif face.
[[nodiscard]] QFont designFont(const QString &family, int pointSize);
