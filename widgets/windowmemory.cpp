/*
 * Saves and restores a top-level window's geometry and the state of chosen splitters in an INI
 * file. The constructor restores the saved geometry or, failing that, centres the designed size on
 * the primary screen via placeWindow. It then filters the window's events so that save() runs on
 * every Close and Hide. Splitter entries are keyed by objectName under the window key, so
 * splitters with the same name share one entry.
 */
#include "windowmemory.h"

#include "windowlook.h"

#include <QDir>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
#include <QSplitter>
#include <QWidget>

QString WindowMemory::path()
{
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    // Follows the XDG default when the variable is unset or empty.
    if (state.isEmpty())
        state = QDir::homePath() + QStringLiteral("/.local/state");
    return state + QStringLiteral("/morvane/windows.ini");
}

WindowMemory::WindowMemory(QWidget *window, const QString &key, const QSize &designed)
    : QObject(window), m_window(window), m_key(key)
{
    const QSettings settings(path(), QSettings::IniFormat);
    const QByteArray geometry = settings.value(m_key + QStringLiteral("/geometry")).toByteArray();
    // restoreGeometry returns false on malformed data, which sends the window to the designed
    // placement.
    bool restored = !geometry.isEmpty() && m_window->restoreGeometry(geometry);
    if (restored) {
        // A remembered place off every screen (a monitor since unplugged) is not kept.
        const QScreen *screen = QGuiApplication::screenAt(m_window->geometry().center());
        // Kept only if some screen holds the window's centre and that screen's available area
        // overlaps the window.
        restored = screen && screen->availableGeometry().intersects(m_window->geometry());
    }
    if (!restored) {
        const QScreen *screen = QGuiApplication::primaryScreen();
        // Without a primary screen, the frame is centred on a rectangle of its own size at the
        // origin, so it stays at (0,0).
        const QRect available = screen ? screen->availableGeometry() : QRect(QPoint(), designed);
        QRect frame(QPoint(), designed);
        frame.moveCenter(available.center());
        placeWindow(m_window, frame);
    }
    m_window->installEventFilter(this);
}

void WindowMemory::remember(QSplitter *splitter)
{
    // Registered before restoring, so the splitter is saved even when nothing was stored for it
    // yet.
    m_splitters << splitter;
    const QByteArray state = QSettings(path(), QSettings::IniFormat).value(QStringLiteral("%1/%2").arg(m_key, splitter->objectName())).toByteArray();
    if (!state.isEmpty())
        splitter->restoreState(state);
}

void WindowMemory::save() const
{
    QSettings settings(path(), QSettings::IniFormat);
    settings.setValue(m_key + QStringLiteral("/geometry"), m_window->saveGeometry());
    for (const QSplitter *splitter : m_splitters)
        settings.setValue(QStringLiteral("%1/%2").arg(m_key, splitter->objectName()), splitter->saveState());
}

bool WindowMemory::eventFilter(QObject *watched, QEvent *event)
{
    // Close and Hide both save; the base call never consumes the event.
    if (watched == m_window && (event->type() == QEvent::Close || event->type() == QEvent::Hide))
        save();
    return QObject::eventFilter(watched, event);
}
