#pragma once

#include <QIdentityProxyModel>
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

// Qt's own file dialog over a QFileSystemModel, its 类型 and 修改日期 columns in Chinese
// whatever the system's locale ("文件夹", "2026-12-13 09:41"); the other columns as they are.
class FileColumns : public QIdentityProxyModel
{
    Q_OBJECT
public:
    using QIdentityProxyModel::QIdentityProxyModel;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
};
