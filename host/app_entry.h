#pragma once

#include "client/channel/method_channel.h"

#include <QCoroTask>
#include <QStringList>

#include <functional>

class QWidget;

namespace orvel::host {

// What the host hands the application library when it starts it.
struct AppLaunch {
    QWidget *content = nullptr;       // the window's content area; the library fills it
    MethodChannel *channel = nullptr; // "orvelvpn/window", its host handler already installed
    QStringList arguments;            // the command-line arguments after the program
};

// The library's part of quitting, run while the event loop still turns (the host bounds it).
using LibraryShutdown = std::function<QCoro::Task<>()>;

// The application library's entry point, called once before the window is first shown. Until
// the library provides its screens the content area stays empty.
LibraryShutdown startApplicationLibrary(const AppLaunch &launch);

} // namespace orvel::host
