#include "savefile.h"

#include "windowmemory.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QSettings>

namespace {

const QString key = QStringLiteral("files/saveFolder");

} // namespace

QString saveFolder()
{
    const QString folder = QSettings(WindowMemory::path(), QSettings::IniFormat).value(key).toString();
    return !folder.isEmpty() && QFileInfo(folder).isDir() ? folder : QDir::homePath();
}

void rememberSaveFolder(const QString &savedPath)
{
    QSettings(WindowMemory::path(), QSettings::IniFormat).setValue(key, QFileInfo(savedPath).absolutePath());
}

QString chooseSaveFile(QWidget *parent, const QString &title, const QString &fileName, const QString &filter)
{
    const QString path = QFileDialog::getSaveFileName(parent, title, QDir(saveFolder()).filePath(fileName), filter);
    if (!path.isEmpty())
        rememberSaveFolder(path);
    return path;
}
