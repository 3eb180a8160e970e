// Making the application object, which needs a display: without one the
// program ends with one line on standard error, and not by Qt's abort.
#pragma once

#include <QApplication>
#include <memory>

// The application object; when no window system can be reached, says so on
// standard error and ends the program with status 1. `argc` must outlive it.
std::unique_ptr<QApplication> StartApplication(int& argc, char** argv);
