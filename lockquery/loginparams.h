#pragma once

#include "address.h"
#include "settings.h"

#include <QString>

// What a login needs besides the settings.
struct LoginParams
{
    ServerAddress address;   // parsed; its host is the one the certificate must name
    QString shownAddress;    // as typed, for messages
    QString database;
    QString application;
    QString host;
    Settings settings;
};
