#pragma once

#include "client/channel/method_channel.h"

#include <QStringList>

class QWidget;

namespace orvel::host {

// What the host hands the application library when it starts it.
struct AppLaunch {
    QWidget *content = nullptr;       // the window's content area; the library fills it
    MethodChannel *channel = nullptr; // "orvelvpn/window", its host handler already installed
    QStringList arguments;            // the command-line arguments after the program
};

// The application library's entry point, called once before the window is first shown. Until
// the library provides its screens the content area stays empty.
void startApplicationLibrary(const AppLaunch &launch);

} // namespace orvel::host
