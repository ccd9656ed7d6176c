#pragma once

#include <QString>

// `morvane --set-password [USER]`: reads the password twice from the terminal without
// echo (or two lines from a pipe) and keeps it in the password store installed in
// Settings. Returns the exit code: 0 stored, 1 not.
int setPasswordCommand(const QString &user);

// `morvane --forget-password [USER]`: removes USER's password from that store.
int forgetPasswordCommand(const QString &user);
