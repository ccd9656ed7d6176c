#pragma once

#include <QString>

class QWidget;

// Asks where to save `fileName`, starting in the folder the user last saved to from any
// of the tool's windows (remembered beside the windows' state, WindowMemory::path()),
// else the home folder; remembers the folder of the path chosen. Empty when cancelled.
[[nodiscard]] QString chooseSaveFile(QWidget *parent, const QString &title, const QString &fileName,
                                     const QString &filter = {});
// The folder a save dialog opens in.
[[nodiscard]] QString saveFolder();
void rememberSaveFolder(const QString &savedPath);
