#include "savefile.h"

#include "windowmemory.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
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
    QFileDialog dialog(parent, title, QDir(saveFolder()).filePath(fileName), filter);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    // A native dialog speaks the desktop's language; Qt's own gets the Chinese columns.
    dialog.setProxyModel(new FileColumns(&dialog));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return QString();
    const QString path = dialog.selectedFiles().first();
    rememberSaveFolder(path);
    return path;
}

QVariant FileColumns::data(const QModelIndex &index, int role) const
{
    const auto *files = qobject_cast<const QFileSystemModel *>(sourceModel());
    if (!files || role != Qt::DisplayRole || !index.isValid())
        return QIdentityProxyModel::data(index, role);
    const QModelIndex source = mapToSource(index);
    switch (index.column()) {
    case 2:
        if (files->isDir(source))
            return QStringLiteral("文件夹");
        if (const QString suffix = files->fileInfo(source).suffix(); !suffix.isEmpty())
            return QStringLiteral("%1 文件").arg(suffix);
        return QStringLiteral("文件");
    case 3:
        return files->lastModified(source).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    default:
        return QIdentityProxyModel::data(index, role);
    }
}
