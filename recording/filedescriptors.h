#pragma once

#include <QString>

// The process's open-file limit, as the recorder of many servers needs it: each server
// costs a few descriptors (its connections, its threads' wake-ups).
namespace filedescriptors {

// Raises the soft RLIMIT_NOFILE to the hard one (at most 1,048,576); the soft limit in
// force afterwards.
qint64 raiseSoftLimit();
// Descriptors that can still be opened under the soft limit; -1 when unknown.
[[nodiscard]] qint64 left();
// "打开的文件描述符用尽了…" with the limit, for a server that cannot be sampled for it.
[[nodiscard]] QString exhaustedText();

} // namespace filedescriptors
