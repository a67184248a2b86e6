/*
 * Starts a sway compositor under an unprivileged user in a temporary runtime directory, and runs
 * Wayland client programs whose output is collected line by line. `start` writes the
 * configuration, launches sway and polls until its socket accepts a connection; only then is there
 * a socket path to hand to clients or to export. Clients take commands as lines on standard input
 * and answer on standard output, which is buffered until a caller waits for a line or asks for
 * them all. Both classes end their process on destruction, by force if it does not go within three
 * seconds.
 */
#include "tests/wlroots/SwayHeadless.h"

#include "tests/support/EventLoop.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace korventa::test {

namespace {

constexpr uid_t kUnprivilegedUser = 65534;

// Tries a real connection and closes it at once: a socket file can exist before anything listens
// on it, so finding the file is not enough.
bool accepts(const QString& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const QByteArray bytes = QFile::encodeName(path);
  std::strncpy(address.sun_path, bytes.constData(), sizeof address.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

}  // namespace

SwayHeadless::SwayHeadless(QSize outputSize)
    : outputs_{{QStringLiteral("HEADLESS-1"), outputSize, QPoint(0, 0), QString()}} {}

SwayHeadless::SwayHeadless(std::vector<Output> outputs, QString nestedIn)
    : outputs_(std::move(outputs)), nestedIn_(std::move(nestedIn)) {}

// Writes one line per output, then the common settings. The default output gives "output
// HEADLESS-1 mode 1280x720 position 0 0"; an empty size leaves out both mode and position, and a
// scale of 1 is not written.
QString SwayHeadless::configText() const {
  QString text;
  for (const Output& out : outputs_) {
    text += QStringLiteral("output %1").arg(out.name);
    if (!out.size.isEmpty()) {
      text += QStringLiteral(" mode %1x%2 position %3 %4").arg(out.size.width()).arg(out.size.height())
                  .arg(out.position.x()).arg(out.position.y());
    }
    if (!out.background.isEmpty()) text += QStringLiteral(" bg %1 solid_color").arg(out.background);
    if (out.scale != 1) text += QStringLiteral(" scale %1").arg(out.scale);
    text += QLatin1Char('\n');
  }
  return text + QStringLiteral("input * xkb_layout us\n"
                               "xwayland disable\n"
                               "default_border none\n"
                               "focus_follows_mouse no\n");
}

bool SwayHeadless::command(const QStringList& arguments, QString* output) const {
  // The socket's full name is not known beforehand, so it is looked up by pattern on each call.
  // QDir::System is needed because sockets are not listed as ordinary files.
  const QStringList sockets = QDir(runtimeDir_.path()).entryList({QStringLiteral("sway-ipc.*.sock")}, QDir::System);
  if (sockets.isEmpty()) {
    if (output) *output = QStringLiteral("no sway IPC socket");
    return false;
  }
  QProcess swaymsg;
  // Puts error messages into the same stream, so `output` also explains a failure.
  swaymsg.setProcessChannelMode(QProcess::MergedChannels);
  swaymsg.start(QStringLiteral("swaymsg"),
                QStringList{QStringLiteral("-s"), runtimeDir_.path() + QLatin1Char('/') + sockets.first()} + arguments);
  const bool finished = swaymsg.waitForFinished(5000);
  if (output) *output = QString::fromUtf8(swaymsg.readAll());
  return finished && swaymsg.exitStatus() == QProcess::NormalExit && swaymsg.exitCode() == 0;
}

SwayHeadless::~SwayHeadless() { stop(); }

// Does nothing when sway is not running, so the destructor can follow an explicit call.
void SwayHeadless::stop() {
  if (process_.state() != QProcess::NotRunning) {
    process_.terminate();
    if (!process_.waitForFinished(3000)) {
      process_.kill();
      process_.waitForFinished(3000);
    }
  }
}

bool SwayHeadless::start(QString* error) {
  const bool backgrounds = std::any_of(outputs_.begin(), outputs_.end(), [](const Output& out) { return !out.background.isEmpty(); });
  // swaybg is required only when some output has a background; otherwise "sway" just fills the
  // slot and is looked up twice.
  for (const char* tool : {"sway", "setpriv", "swaymsg", backgrounds ? "swaybg" : "sway"}) {
    if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
      *error = QStringLiteral("%1 is not installed (Debian packages sway, swaybg, util-linux)").arg(QLatin1String(tool));
      return false;
    }
  }
  if (!runtimeDir_.isValid()) {
    *error = QStringLiteral("no temporary directory");
    return false;
  }
  const QString dir = runtimeDir_.path();
  const QByteArray dirBytes = QFile::encodeName(dir);
  // sway runs as the other user and has to create its sockets here, so the directory must belong
  // to that user. Giving it away needs root.
  if (chown(dirBytes.constData(), kUnprivilegedUser, kUnprivilegedUser) != 0 || chmod(dirBytes.constData(), 0700) != 0) {
    *error = QStringLiteral("cannot hand %1 to user %2").arg(dir).arg(kUnprivilegedUser);
    return false;
  }
  QFile config(dir + QStringLiteral("/config"));
  if (!config.open(QIODevice::WriteOnly)) {
    *error = QStringLiteral("cannot write the sway configuration");
    return false;
  }
  config.write(configText().toUtf8());
  config.close();

  // Built from nothing rather than from the test's environment, so a WAYLAND_DISPLAY or DISPLAY
  // set for the test cannot influence which backend sway uses.
  QProcessEnvironment env;
  env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/local/bin:/usr/bin:/bin"));
  env.insert(QStringLiteral("HOME"), dir);
  env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir);
  // The backend creates as many outputs as the configuration describes. Nested, WAYLAND_DISPLAY
  // names the outer compositor, not the socket this sway will open.
  if (nestedIn_.isEmpty()) {
    env.insert(QStringLiteral("WLR_BACKENDS"), QStringLiteral("headless"));
    env.insert(QStringLiteral("WLR_HEADLESS_OUTPUTS"), QString::number(outputs_.size()));
  } else {
    env.insert(QStringLiteral("WLR_BACKENDS"), QStringLiteral("wayland"));
    env.insert(QStringLiteral("WLR_WL_OUTPUTS"), QString::number(outputs_.size()));
    env.insert(QStringLiteral("WAYLAND_DISPLAY"), nestedIn_);
  }
  env.insert(QStringLiteral("WLR_RENDERER"), QStringLiteral("pixman"));
  env.insert(QStringLiteral("WLR_LIBINPUT_NO_DEVICES"), QStringLiteral("1"));
  process_.setProcessEnvironment(env);
  process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  process_.setStandardOutputFile(QProcess::nullDevice());
  // setpriv replaces itself with sway, so the process id, the state and the signals of `process_`
  // are those of sway itself.
  process_.start(QStringLiteral("setpriv"),
                 {QStringLiteral("--reuid=%1").arg(kUnprivilegedUser), QStringLiteral("--regid=%1").arg(kUnprivilegedUser),
                  QStringLiteral("--clear-groups"), QStringLiteral("sway"), QStringLiteral("-c"), config.fileName()});
  if (!process_.waitForStarted(5000)) {
    *error = QStringLiteral("sway did not start: %1").arg(process_.errorString());
    return false;
  }
  // A successful start only means that setpriv was launched. The socket is polled until it
  // accepts, sway exits or 10 seconds have passed.
  QDeadlineTimer deadline(std::chrono::seconds(10));
  while (!deadline.hasExpired() && process_.state() == QProcess::Running) {
    const QStringList sockets = QDir(dir).entryList({QStringLiteral("wayland-*")}, QDir::System);
    for (const QString& name : sockets) {
      if (name.endsWith(QStringLiteral(".lock"))) continue;
      if (accepts(dir + QLatin1Char('/') + name)) {
        socketPath_ = dir + QLatin1Char('/') + name;
        return true;
      }
    }
    // Serves as the pause between polls and also lets QProcess notice an exit; without it the
    // state would stay Running here, as no event loop runs.
    process_.waitForFinished(20);
  }
  *error = QStringLiteral("sway did not open its socket (exit code %1)").arg(process_.exitCode());
  return false;
}

// Meaningful only after `start` has succeeded, since the path is empty until then.
void SwayHeadless::exportDisplay() const { qputenv("WAYLAND_DISPLAY", QFile::encodeName(socketPath_)); }

WaylandTestClient::~WaylandTestClient() {
  if (process_.state() != QProcess::NotRunning) {
    process_.closeWriteChannel();  // the client quits when its input closes
    if (!process_.waitForFinished(3000)) {
      process_.kill();
      process_.waitForFinished(3000);
    }
  }
}

bool WaylandTestClient::start(const QString& socketPath, QSize size, QString* error) {
  if (!startProgram(QStringLiteral(KORVENTA_WAYLAND_TEST_CLIENT), socketPath, error)) return false;
  // The whole line must match, so a first paint at another size is passed over: for 1280x720 only
  // "ready 1280 720" counts.
  const QString ready = QStringLiteral("ready %1 %2").arg(size.width()).arg(size.height());
  if (!waitFor([&](const QString& line) { return line == ready; }, std::chrono::seconds(10))) {
    *error = QStringLiteral("test client never painted at %1x%2; it said: %3")
                 .arg(size.width()).arg(size.height()).arg(lines_.join(QStringLiteral(" | ")));
    return false;
  }
  return true;
}

bool WaylandTestClient::startProgram(const QString& program, const QString& socketPath, QString* error) {
  // Unlike sway, a client inherits the test's environment; the changes below apply to the child
  // alone.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("WAYLAND_DISPLAY"), socketPath);
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
  env.insert(QStringLiteral("QT_WAYLAND_DISABLE_WINDOWDECORATION"), QStringLiteral("1"));
  env.remove(QStringLiteral("DISPLAY"));
  process_.setProcessEnvironment(env);
  // Standard output stays a pipe because it carries the report lines, while errors show up in the
  // test's own output.
  process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  process_.start(program, {});
  if (!process_.waitForStarted(5000)) {
    *error = QStringLiteral("%1 did not start: %2").arg(program, process_.errorString());
    return false;
  }
  return true;
}

void WaylandTestClient::send(const QString& command) {
  process_.write((command + QLatin1Char('\n')).toUtf8());
  // Pushes the command out now; otherwise it would sit in QProcess's buffer until an event loop
  // runs.
  process_.waitForBytesWritten(1000);
}

void WaylandTestClient::readAvailable() {
  partial_ += process_.readAllStandardOutput();
  // Moves complete lines out and keeps the rest: "move 1 2\nwhe" yields "move 1 2" and leaves
  // "whe" for the next read. Decoding whole lines also keeps a UTF-8 character split between two
  // reads intact.
  for (qsizetype end; (end = partial_.indexOf('\n')) >= 0; partial_.remove(0, end + 1)) {
    lines_ << QString::fromUtf8(partial_.left(end));
  }
}

std::optional<QString> WaylandTestClient::waitFor(const std::function<bool(const QString&)>& match,
                                                  std::chrono::milliseconds timeout) {
  // Starts at the oldest kept line, so a report that arrived before the call matches too. To wait
  // for a fresh occurrence of the same text, call `clear` first.
  qsizetype checked = 0;
  std::optional<QString> found;
  waitUntil(
      [&] {
        readAvailable();
        for (; checked < lines_.size() && !found; ++checked) {
          if (match(lines_.at(checked))) found = lines_.at(checked);
        }
        // Also stops when the client has exited, so a crash does not use up the whole timeout; the
        // result is then empty unless a line matched.
        return found.has_value() || process_.state() != QProcess::Running;
      },
      timeout);
  return found;
}

QStringList WaylandTestClient::lines() {
  readAvailable();
  return lines_;
}

void WaylandTestClient::clear() {
  // Reads first so that lines already waiting in the pipe are dropped as well. An unfinished line
  // stays in `partial_` and is reported once its end arrives.
  readAvailable();
  lines_.clear();
}

}  // namespace korventa::test
