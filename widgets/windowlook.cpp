/*
 * Fits a designed window rectangle into a screen's available area, places a window so its outer
 * frame covers that rectangle, and picks a fallback font. placeWindow resizes and moves the window
 * at once, then installs a one-shot FramePlacement filter. When the window system first reports
 * non-zero frame margins, the filter subtracts them from the frame size, places the window again
 * and deletes itself.
 */
#include "windowlook.h"

#include <QEvent>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace {

// Parented to the window, so it is destroyed with it even if margins never appear.
class FramePlacement : public QObject
{
public:
    FramePlacement(QWidget *window, const QRect &frame) : QObject(window), m_frame(frame) {}

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *window = static_cast<QWidget *>(watched);
        switch (event->type()) {
        case QEvent::Show:
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::WindowActivate:
            // m_done stops a second correction, because deleteLater leaves the filter installed
            // until the event loop runs, and the resize and move below raise more Resize and Move
            // events.
            if (window->isVisible() && !m_done) {
                const QSize margins = window->frameGeometry().size() - window->size();
                if (margins.width() > 0 || margins.height() > 0) {
                    m_done = true;
                    // For example, a 1200x800 frame with margins of 2x30 gives a 1198x770 client
                    // area.
                    window->resize(m_frame.size() - margins);
                    window->move(m_frame.topLeft());
                    deleteLater();
                }
            }
            break;
        default:
            break;
        }
        // Always returns false, so the window still receives every event.
        return false;
    }

private:
    QRect m_frame;
    bool m_done = false;
};

} // namespace

QRect fitFrame(const QRect &designed, const QRect &available)
{
    // An empty available area, or a rectangle already inside it, is returned unchanged.
    if (available.isEmpty() || available.contains(designed))
        return designed;
    const QSize size = designed.size().boundedTo(available.size());
    // With available (0,0) 1920x1040 and designed (1800,100) 400x300, the upper bound is
    // 1919-400+1 = 1520, so x becomes 1520 and y stays 100.
    const int x = qBound(available.left(), designed.left(), available.right() - size.width() + 1);
    const int y = qBound(available.top(), designed.top(), available.bottom() - size.height() + 1);
    return QRect(QPoint(x, y), size);
}

void placeWindow(QWidget *window, const QRect &designed)
{
    const QScreen *screen = QGuiApplication::screenAt(designed.center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    // With no screen at all, the design is used unfitted.
    const QRect frame = screen ? fitFrame(designed, screen->availableGeometry()) : designed;
    window->resize(frame.size());
    window->move(frame.topLeft());
    window->installEventFilter(new FramePlacement(window, frame));
}

QFont designFont(const QString &family, int pointSize)
{
    QFont font(family, pointSize);
    if (QFontDatabase::hasFamily(family))
        return font;
    // Faces whose widths come nearest to the designs' fonts first.
    for (const char *alternative : {"Liberation Sans", "Arimo", "DejaVu Sans Condensed",
                                    "DejaVu Sans", "Noto Sans"}) {
        if (QFontDatabase::hasFamily(QLatin1String(alternative))) {
            font.setFamily(QLatin1String(alternative));
            break;
        }
    }
    // When no alternative is installed, the family stays the design's, and the hint steers Qt's
    // substitution towards a sans-serif face.
    font.setStyleHint(QFont::SansSerif);
    return font;
}
