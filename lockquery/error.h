#pragma once

#include <QString>
#include <optional>

// An error as a value. `component` names the data-set component that raised it
// ("qry") and is empty for texts that come from the server or the client library.
struct Error
{
    QString component;
    QString message;
    int number = 0;   // server message number or db-lib error number; 0 when ours
};

// The number of the error a run ends with when the user stopped it.
constexpr int UserCancelled = -1;

// Empty on success.
using Outcome = std::optional<Error>;

// The application title as the error box shows it: the executable's file name without
// its folder, cut before its first ".", every character after the first lower-cased.
[[nodiscard]] QString applicationTitle(const QString &executablePath);

// The message with a full stop appended when its last character sorts after ".".
[[nodiscard]] QString punctuated(const QString &message);

// The text of the default error display: "component: message" (or the message alone),
// punctuated.
[[nodiscard]] QString errorText(const Error &error);
