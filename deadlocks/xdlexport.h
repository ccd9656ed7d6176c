#pragma once

#include <QByteArray>
#include <QString>

// A folder that deadlock graphs are saved into as .xdl files. They hold statements,
// logins and host names, so the folder is made 0700 where missing and used only when it
// is no symbolic link, belongs to the user and no one else may write to it; each file is
// new (0600), never one that exists, nor where a symbolic link points.
class XdlFolder
{
public:
    explicit XdlFolder(const QString &path) : m_path(path) {}
    ~XdlFolder();
    XdlFolder(const XdlFolder &) = delete;
    XdlFolder &operator=(const XdlFolder &) = delete;

    // Why the folder cannot be used; empty when it can.
    [[nodiscard]] QString open();
    // Writes `content` into a new file named `name`, or "name-2.xdl", "name-3.xdl", ...
    // when that name is taken; the path written, or empty and `error`.
    [[nodiscard]] QString write(const QString &name, const QByteArray &content, QString *error);

private:
    QString m_path;
    int m_fd = -1;
};
