#pragma once

#include <QByteArray>

// Creates every missing folder of `dir` with mode 0700 (existing ones are left as they
// are); returns 0, or the errno of what failed (ENOTDIR when a part is not a folder).
int makePrivateFolders(const QByteArray &dir);
