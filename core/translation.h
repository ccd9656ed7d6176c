#pragma once

class QCoreApplication;

// Installs Qt's own Simplified Chinese texts (standard buttons, context menus, dialogs,
// the command-line parser's messages) on `app`, whatever the user's locale: the tool's
// own texts are Chinese on every machine. Looks in Qt's translations folder; a missing
// or unreadable file leaves Qt's English texts and is not reported. Returns whether the
// translation was installed.
bool installQtTranslation(QCoreApplication &app);
