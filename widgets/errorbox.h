#pragma once

#include "error.h"

class QWidget;

// The default error display: a modal message box with the error icon and one OK,
// titled with the application title, showing errorText(error). Returns when closed.
void showErrorBox(QWidget *parent, const Error &error);
