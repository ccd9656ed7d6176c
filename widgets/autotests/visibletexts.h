/*
 * Collects, for widget tests, the chrome texts a window shows, each paired with a label of where
 * it sits: the object name or class name followed by a kind such as button, tooltip or
 * placeholder. visibleTexts walks the window and every descendant visible to it. collectMenuTexts
 * walks a menu and recurses into submenus, so nested entries read like a path. latinTexts then
 * takes either list and keeps the entries that still hold Latin letters once an allowed pattern is
 * removed.
 */
#pragma once

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTabBar>
#include <QTextEdit>

// The texts a user can read on a window's own chrome: titles, labels, buttons, tooltips,
// placeholders, list headings, choices and menu entries with their shortcuts. What the
// user typed or the server sent (text box contents, list cells) is data, not chrome,
// and is left out.
struct VisibleText
{
    // Only read back by latinTexts, which prints it before the text, e.g. "btnFit button: 适合窗口".
    QString where;
    QString text;
};
using VisibleTexts = QList<VisibleText>;

// For menu M whose action A opens a submenu holding X, A is listed with where "M" and X with where
// "M > A". A's shortcut and tooltip get "M > A shortcut" and "M > A tooltip".
inline void collectMenuTexts(const QMenu *menu, const QString &where, VisibleTexts *texts)
{
    if (!menu->title().isEmpty())
        texts->append({where + QStringLiteral(" title"), menu->title()});
    for (const QAction *action : menu->actions()) {
        // Separators carry no text, and hidden actions are not shown, so both are skipped; a
        // hidden action's submenu is skipped with it.
        if (action->isSeparator() || !action->isVisible())
            continue;
        const QString at = where + QStringLiteral(" > ") + action->text();
        texts->append({where, action->text()});
        // The shortcut is given in the platform's native text, the form the menu itself displays.
        if (!action->shortcut().isEmpty())
            texts->append({at + QStringLiteral(" shortcut"),
                           action->shortcut().toString(QKeySequence::NativeText)});
        // QAction returns its text without ampersands as the tooltip when none is set, so that
        // value is left out: for "&Open", a tooltip of "Open" adds nothing.
        if (!action->toolTip().isEmpty() && action->toolTip() != QString(action->text()).remove('&'))
            texts->append({at + QStringLiteral(" tooltip"), action->toolTip()});
        if (action->menu())
            collectMenuTexts(action->menu(), at, texts);
    }
}

// The window comes first, then its descendants in findChildren order; one widget can add several
// entries (tooltip, label, placeholder and so on).
inline VisibleTexts visibleTexts(const QWidget *window)
{
    VisibleTexts texts;
    // Only a top-level window shows its title; an embedded widget's windowTitle is never
    // displayed.
    if (window->isWindow())
        texts.append({window->objectName() + QStringLiteral(" title"), window->windowTitle()});
    // isVisibleTo is judged relative to `window`, so a window not yet shown is still collected
    // whole, while children hidden inside it are not.
    QList<const QWidget *> widgets{window};
    for (const QWidget *child : window->findChildren<QWidget *>())
        if (child->isVisibleTo(window))
            widgets.append(child);
    for (const QWidget *w : widgets) {
        // An unnamed widget falls back to its class name, so every entry has a where.
        const QString at = w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className())
                                                     : w->objectName();
        // Empty texts are dropped here, so unset tooltips and placeholders add no entries.
        auto add = [&](const char *what, const QString &text) {
            if (!text.isEmpty())
                texts.append({at + QLatin1Char(' ') + QLatin1String(what), text});
        };
        add("tooltip", w->toolTip());
        if (auto *label = qobject_cast<const QLabel *>(w))
            add("label", label->text());
        if (auto *button = qobject_cast<const QAbstractButton *>(w))
            add("button", button->text());
        if (auto *box = qobject_cast<const QGroupBox *>(w))
            add("group", box->title());
        if (auto *edit = qobject_cast<const QLineEdit *>(w))
            add("placeholder", edit->placeholderText());
        if (auto *edit = qobject_cast<const QPlainTextEdit *>(w))
            add("placeholder", edit->placeholderText());
        if (auto *edit = qobject_cast<const QTextEdit *>(w))
            add("placeholder", edit->placeholderText());
        // Every item is listed, not just the current one, since the user can open the list and
        // read each.
        if (auto *combo = qobject_cast<const QComboBox *>(w))
            for (int i = 0; i < combo->count(); ++i)
                add("choice", combo->itemText(i));
        if (auto *tabs = qobject_cast<const QTabBar *>(w))
            for (int i = 0; i < tabs->count(); ++i)
                add("tab", tabs->tabText(i));
        // Only the horizontal headings are read, one per model column; the cells are never
        // touched.
        if (auto *view = qobject_cast<const QAbstractItemView *>(w); view && view->model())
            for (int c = 0; c < view->model()->columnCount(); ++c)
                add("heading", view->model()->headerData(c, Qt::Horizontal).toString());
        // Unlike collectMenuTexts, this neither checks the action's visibility nor descends into
        // its menu.
        for (const QAction *action : w->actions())
            if (!action->isSeparator())
                add("action", action->text());
    }
    return texts;
}

// "where: text" for each of `texts` that still holds a Latin letter once every match of
// `allowed` is taken out of it.
inline QStringList latinTexts(const VisibleTexts &texts, const QRegularExpression &allowed)
{
    // Static, so the pattern is built once for all calls.
    static const QRegularExpression latin(QStringLiteral("[A-Za-z]"));
    QStringList found;
    for (const VisibleText &entry : texts)
        if (QString(entry.text).remove(allowed).contains(latin))
            found.append(entry.where + QStringLiteral(": ") + entry.text);
    return found;
}
