#pragma once
// For the test's helper programs: each line the test writes to the program's standard input, handed to
// `onLine` on the main thread; the application quits when the test closes its end.

#include <QCoreApplication>
#include <QObject>
#include <QSocketNotifier>

#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

namespace korventa::test {

inline std::unique_ptr<QSocketNotifier> readStdinLines(std::function<void(const std::string& line)> onLine) {
  auto input = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(input.get(), &QSocketNotifier::activated, [onLine = std::move(onLine), pending = std::string()]() mutable {
    char buffer[4096];
    const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
    if (got <= 0) {
      QCoreApplication::quit();  // the test has gone
      return;
    }
    pending.append(buffer, static_cast<std::size_t>(got));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      onLine(pending.substr(0, end));
    }
  });
  return input;
}

}  // namespace korventa::test
