#pragma once

#include <QFont>
#include <QRect>
#include <QString>

class QWidget;

// `designed` when it lies within `available`; otherwise moved, and shrunk where it is
// larger, into it.
[[nodiscard]] QRect fitFrame(const QRect &designed, const QRect &available);

// Places a top-level window so that its outer frame covers `designed` in screen pixels,
// fitted into the available area of the screen it is on (fitFrame()), as far as the
// window system allows: the client area is the frame less the frame margins, which many
// window systems make known only after the window is shown, so the size is corrected
// once when they do. Without a frame the client area is the frame.
void placeWindow(QWidget *window, const QRect &designed);

// The design's font when installed, else the closest installed sans-serif face.
[[nodiscard]] QFont designFont(const QString &family, int pointSize);
