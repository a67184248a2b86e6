#pragma once
// Work handed from a library's or a capture's thread to the main thread (the Qt event loop).

#include <QCoreApplication>
#include <QMetaObject>

#include <utility>

namespace korventa {

// Runs `task` later on the main thread, after the tasks posted before it; dropped when there is no
// application (at exit).
template <class Task>
void postToMain(Task&& task) {
  if (QCoreApplication* app = QCoreApplication::instance()) {
    QMetaObject::invokeMethod(app, std::forward<Task>(task), Qt::QueuedConnection);
  }
}

}  // namespace korventa
