/*
 * Brings up a private headless desktop for a test and tears it down again. The constructor does
 * the whole start in a fixed order: directories, environment, session bus, PipeWire and
 * WirePlumber, then the compositor. Each stage waits until the one before it can be used, and a
 * failure leaves its reason in error_ and ends the start. environment_ grows as the stages
 * succeed, so a process sees just what was known when it was launched. Started processes are owned
 * by processes_ in launch order, which the destructor walks backwards. Lock, keyboard and name
 * checks are D-Bus calls over connections opened by bus().
 */
#include "tests/wayland/HeadlessGnome.h"

#include "tests/support/EventLoop.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include <algorithm>

namespace korventa::test {

// Nothing is thrown: the constructor returns early on failure, possibly with some processes
// already running, which the destructor still stops. A caller must therefore look at error()
// before using the desktop.
HeadlessGnome::HeadlessGnome(const QString& keyboardLayout, const QList<QSize>& monitors, Compositor compositor)
    : compositor_(compositor) {
  if (!dir_.isValid()) {
    error_ = QStringLiteral("no temporary directory");
    return;
  }
  const QString runtime = dir_.filePath(QStringLiteral("runtime"));
  // mkpath leaves the mode to the umask, so the chmod below narrows it: XDG_RUNTIME_DIR has to be
  // accessible to its owner alone.
  QDir().mkpath(runtime);
  ::chmod(QFile::encodeName(runtime).constData(), 0700);
  for (const char* sub : {"config", "data", "cache", "state"}) QDir().mkpath(dir_.filePath(QString::fromLatin1(sub)));

  environment_ = QProcessEnvironment::systemEnvironment();
  // These would lead a child to the desktop the test was launched from. What this desktop needs of
  // them is set again with its own values, here or once its bus is up.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY",
                           "AT_SPI_BUS_ADDRESS", "QT_QPA_PLATFORM", "GDK_BACKEND"}) {
    environment_.remove(QString::fromLatin1(name));
  }
  environment_.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
  environment_.insert(QStringLiteral("XDG_CONFIG_HOME"), dir_.filePath(QStringLiteral("config")));
  environment_.insert(QStringLiteral("XDG_DATA_HOME"), dir_.filePath(QStringLiteral("data")));
  environment_.insert(QStringLiteral("XDG_CACHE_HOME"), dir_.filePath(QStringLiteral("cache")));
  environment_.insert(QStringLiteral("XDG_STATE_HOME"), dir_.filePath(QStringLiteral("state")));
  const bool kde = compositor_ == Compositor::kwin;
  environment_.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), kde ? QStringLiteral("KDE") : QStringLiteral("GNOME"));
  // KDE's portal is a Qt 5 program: it needs to be told to be a Wayland client.
  if (kde) environment_.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
  environment_.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
  environment_.insert(QStringLiteral("WAYLAND_DISPLAY"), displayName_);
  // The memory backend keeps settings inside each process, so a test neither reads nor changes the
  // stored settings of the user who runs it.
  environment_.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("memory"));
  // The layout file has to be on disk before the compositor starts and compiles its keymap. "us"
  // needs no file, and configureKeyboardLayout must not be called with it: its "us" symbols would
  // then include themselves.
  if (keyboardLayout != QLatin1String("us") &&
      !(kde ? configureKdeKeyboardLayout(keyboardLayout) : configureKeyboardLayout(keyboardLayout))) {
    return;
  }

  // The bus first, with the desktop's environment, so that the services it starts on demand (the
  // portal, its GNOME backend, the accessibility bus) are clients of this desktop.
  QProcess* bus = startProcess(QStringLiteral("dbus-daemon"),
                               {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address"),
                                QStringLiteral("--address=unix:path=") + dir_.filePath(QStringLiteral("bus"))},
                               environment_);
  if (!bus) return;
  // One read may deliver part of the line, so this goes on until a whole line is there. It also
  // ends when 5 seconds pass without output or the daemon exits; readLine then gives no usable
  // line and the check below normally reports it.
  while (!bus->canReadLine() && bus->waitForReadyRead(5000)) {
  }
  busAddress_ = QString::fromUtf8(bus->readLine()).trimmed();
  if (busAddress_.isEmpty()) {
    error_ = QStringLiteral("dbus-daemon printed no address");
    return;
  }
  // Processes started from here on take a copy of environment_ with this address in it, so the
  // insert has to come before PipeWire and the compositor.
  environment_.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress_);

  // The order matters: startSystemBus puts the system bus address into environment_, and the
  // presence process gets it from there.
  if (compositor_ == Compositor::gnomeShell && (!startSystemBus() || !startDisplayManagerPresence())) return;
  if (!startProcess(QStringLiteral("pipewire"), {}, environment_)) return;
  // WirePlumber gives up at once (exit 69) when PipeWire's socket is not there yet, and without it no
  // screen-cast stream is ever linked; on a loaded machine PipeWire takes a while to open it.
  const QString pipeWireSocket = runtime + QStringLiteral("/pipewire-0");
  if (!waitUntil([&] { return QFileInfo::exists(pipeWireSocket); }, std::chrono::milliseconds(10000))) {
    error_ = QStringLiteral("PipeWire's socket did not appear");
    return;
  }
  if (!startProcess(QStringLiteral("wireplumber"), {}, environment_)) return;
  QProcess* compositorProcess = kde ? startKwin(monitors) : startMutter(monitors);
  if (!compositorProcess) return;
  // The lambda writes to mutterLog_ for as long as the process lives, even while the destructor
  // waits for it to finish. That holds because mutterLog_ is declared before processes_ and so is
  // destroyed after it.
  QObject::connect(compositorProcess, &QProcess::readyReadStandardError, [this, compositorProcess] {
    mutterLog_ += QString::fromUtf8(compositorProcess->readAllStandardError());
  });
  if (!waitUntil([&] { return QFileInfo::exists(QString::fromUtf8(waylandSocket())); }, std::chrono::milliseconds(10000))) {
    error_ = QStringLiteral("the compositor's Wayland socket did not appear: ") + mutterLog_;
    return;
  }
  const QStringList names = kde ? QStringList{QStringLiteral("org.kde.KWin")}
                                : QStringList{QStringLiteral("org.gnome.Mutter.ScreenCast"),
                                              QStringLiteral("org.gnome.Mutter.RemoteDesktop")};
  // A Wayland socket does not yet mean that the compositor's D-Bus services are registered, so
  // their names are awaited separately, up to 10 seconds each.
  for (const QString& name : names) {
    if (!waitForBusName(name, 10000)) {
      error_ = QStringLiteral("the compositor did not take ") + name + QStringLiteral(": ") + mutterLog_;
      return;
    }
  }
  // startProcess proves only that a program was launched. WirePlumber may have quit since, so it
  // is looked at again once the rest is up.
  if (processId(QStringLiteral("wireplumber")) == 0) error_ = QStringLiteral("wireplumber exited");
}

// Going backwards stops clients before the compositor, the compositor before PipeWire, and the
// session bus last. A process gets 3 seconds to end after terminate and is then killed. dir_ is
// the first member, hence destroyed last, so the directory is removed after the processes that use
// it have been stopped.
HeadlessGnome::~HeadlessGnome() {
  for (const QString& name : connections_) QDBusConnection::disconnectFromBus(name);
  for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) {
    QProcess& process = **it;
    if (process.state() == QProcess::NotRunning) continue;
    process.terminate();
    if (!process.waitForFinished(3000)) {
      process.kill();
      process.waitForFinished(3000);
    }
  }
}

bool HeadlessGnome::startSystemBus() {
  QFile config(dir_.filePath(QStringLiteral("system-bus.conf")));
  // The policy lets every user own any name and send calls and signals, so services on this bus
  // need no policy files of their own. Replies pass when they answer a call.
  const QByteArray text =
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig><type>system</type><listen>unix:path=" + QFile::encodeName(dir_.filePath(QStringLiteral("system-bus"))) +
      "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
      "<allow send_type=\"method_call\"/><allow send_type=\"signal\"/>"
      "<allow send_requested_reply=\"true\" send_type=\"method_return\"/>"
      "<allow send_requested_reply=\"true\" send_type=\"error\"/><allow receive_type=\"method_call\"/>"
      "<allow receive_type=\"method_return\"/><allow receive_type=\"error\"/><allow receive_type=\"signal\"/>"
      "</policy></busconfig>\n";
  if (!config.open(QIODevice::WriteOnly) || config.write(text) != text.size()) {
    error_ = QStringLiteral("could not write ") + config.fileName();
    return false;
  }
  // QFile buffers its writes; closing puts the full text on disk before the daemon reads it.
  config.close();
  if (!startProcess(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--nofork")},
                    environment_)) {
    return false;
  }
  const QString socket = dir_.filePath(QStringLiteral("system-bus"));
  // This daemon is not asked to print its address, so the appearance of its socket file is the
  // sign that it listens.
  if (!waitUntil([&] { return QFileInfo::exists(socket); }, std::chrono::milliseconds(5000))) {
    error_ = QStringLiteral("the system bus did not start");
    return false;
  }
  environment_.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), QStringLiteral("unix:path=") + socket);
  return true;
}

// Needs startSystemBus to have succeeded first. The script reports through its standard output:
// its first line must be "ready", and any other line, an exit or 10 seconds of silence counts as
// failure.
bool HeadlessGnome::startDisplayManagerPresence() {
  auto process = std::make_unique<QProcess>();
  process->setProcessEnvironment(environment_);
  process->start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral(KORVENTA_WAYLAND_TEST_DIR "/display_manager_presence.py")});
  QProcess* presence = process.get();
  // Handed over before the wait, so the destructor stops the script even when it never reports
  // ready.
  processes_.push_back(std::move(process));
  if (!waitUntil([&] { return presence->canReadLine() || presence->state() == QProcess::NotRunning; },
                 std::chrono::milliseconds(10000)) ||
      presence->readLine().trimmed() != "ready") {
    error_ = QStringLiteral("the display manager's stand-in did not start: ") +
             QString::fromUtf8(presence->readAllStandardError());
    return false;
  }
  return true;
}

// Sends one call and blocks up to 10 seconds for the answer. An error reply and a timeout both
// give false; true means that the call was answered, not that the screen has already changed.
bool HeadlessGnome::callScreenShield(const QString& method, const QVariantList& arguments) {
  QDBusConnection connection = bus(QStringLiteral("gnome-lock"));
  QDBusMessage message = QDBusMessage::createMethodCall(
      QStringLiteral("org.gnome.Shell.ScreenShield"), QStringLiteral("/org/gnome/ScreenSaver"),
      QStringLiteral("org.gnome.ScreenSaver"), method);
  message.setArguments(arguments);
  return connection.call(message, QDBus::Block, 10000).type() == QDBusMessage::ReplyMessage;
}

bool HeadlessGnome::lockScreen() { return callScreenShield(QStringLiteral("Lock"), {}); }
// The braces make a list of one argument, the boolean false, so unlocking is a request to
// deactivate the shield.
bool HeadlessGnome::unlockScreen() { return callScreenShield(QStringLiteral("SetActive"), {false}); }

// Each size becomes its own option pair, in list order: 1920x1080 and 1280x720 give
// "--virtual-monitor 1920x1080 --virtual-monitor 1280x720". An empty list adds no monitor.
QProcess* HeadlessGnome::startMutter(const QList<QSize>& monitors) {
  QStringList arguments{QStringLiteral("--headless")};
  for (const QSize& monitor : monitors) {
    arguments << QStringLiteral("--virtual-monitor") << QStringLiteral("%1x%2").arg(monitor.width()).arg(monitor.height());
  }
  arguments << QStringLiteral("--wayland") << QStringLiteral("--no-x11") << QStringLiteral("--wayland-display")
            << displayName_;
  const QString program = compositor_ == Compositor::gnomeShell ? QStringLiteral("gnome-shell") : QStringLiteral("mutter");
  return startProcess(program, arguments, environment_);
}

QProcess* HeadlessGnome::startKwin(const QList<QSize>& monitors) {
  // Debian's kwin_wayland carries the file capability cap_sys_resource, which a process whose bounding
  // set lacks it (a container) may not execute ("Operation not permitted"); a copy without it runs.
  const QString kwin = dir_.filePath(QStringLiteral("kwin_wayland"));
  if (!QFile::copy(QStringLiteral("/usr/bin/kwin_wayland"), kwin)) {
    error_ = QStringLiteral("kwin_wayland is missing");
    return nullptr;
  }
  QFile::setPermissions(kwin, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  // KWin takes one size and a count. Three monitors, the first 2560x1440, give three outputs of
  // 2560x1440; an empty list gives one output of monitorSize.
  const QSize size = monitors.isEmpty() ? monitorSize : monitors.first();
  QProcessEnvironment env = environment_;
  // That setting is for clients of the Wayland display, while KWin is the one that provides it.
  // Only this copy loses it; environment_ keeps it for the portal and clients.
  env.remove(QStringLiteral("QT_QPA_PLATFORM"));
  return startProcess(kwin,
                      {QStringLiteral("--virtual"), QStringLiteral("--no-lockscreen"), QStringLiteral("--socket"), displayName_,
                       QStringLiteral("--width"), QString::number(size.width()), QStringLiteral("--height"),
                       QString::number(size.height()), QStringLiteral("--output-count"),
                       QString::number(std::max<qsizetype>(1, monitors.size()))},
                      env);
}

// Writes into the config directory, which the constructor must have created and which
// XDG_CONFIG_HOME names. For "de" the file says LayoutList=de.
bool HeadlessGnome::configureKdeKeyboardLayout(const QString& layout) {
  QFile file(dir_.filePath(QStringLiteral("config/kxkbrc")));
  const QByteArray text = "[Layout]\nLayoutList=" + layout.toLatin1() + "\nUse=true\n";
  if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size()) {
    error_ = QStringLiteral("could not write the keyboard layout ") + file.fileName();
    return false;
  }
  return true;
}

bool HeadlessGnome::configureKeyboardLayout(const QString& layout) {
  const QString symbols = dir_.filePath(QStringLiteral("config/xkb/symbols"));
  QFile file(symbols + QStringLiteral("/us"));
  // The file is named "us" but its content includes the wanted layout, so a compositor asking for
  // "us" gets, say, "de". The word default makes this section the one used when no variant is
  // named.
  const QByteArray text = "default partial alphanumeric_keys modifier_keys\n"
                          "xkb_symbols \"basic\" {\n"
                          "  include \"" + layout.toLatin1() + "\"\n"
                          "};\n";
  // The directory has to exist before open can create the file, and the short-circuit keeps that
  // order.
  if (!QDir().mkpath(symbols) || !file.open(QIODevice::WriteOnly) || file.write(text) != text.size()) {
    error_ = QStringLiteral("could not write the keyboard layout ") + file.fileName();
    return false;
  }
  return true;
}

// Compares with the exact string the process was started with, so KWin is found by the full path
// of its copy, not by its bare name. The oldest running match wins: "dbus-daemon" gives the
// session bus even when a system bus runs too.
qint64 HeadlessGnome::processId(const QString& program) const {
  for (const auto& process : processes_) {
    if (process->program() == program && process->state() == QProcess::Running) return process->processId();
  }
  return 0;
}

QByteArray HeadlessGnome::waylandSocket() const {
  return QFile::encodeName(environment_.value(QStringLiteral("XDG_RUNTIME_DIR")) + QLatin1Char('/') + displayName_);
}

// The name is noted so that the destructor can close the connection. Qt keeps connections by name,
// so asking again for a name still in use returns the same connection.
QDBusConnection HeadlessGnome::bus(const QString& name) {
  connections_.append(name);
  return QDBusConnection::connectToBus(busAddress_, name);
}

// Returns a pointer that processes_ owns, so callers must not delete it. It stays valid when the
// vector grows, because only the unique_ptr moves. On failure error_ is set, nothing is kept and
// the result is null.
QProcess* HeadlessGnome::startProcess(const QString& program, const QStringList& arguments,
                                      const QProcessEnvironment& env) {
  auto process = std::make_unique<QProcess>();
  process->setProcessEnvironment(env);
  // Their output is of no use to the test unless it fails; it goes to the test's own log.
  // The bus's address and mutter's log are read; the others' output goes to the test's own log.
  const bool read = (program == QLatin1String("dbus-daemon") && arguments.contains(QStringLiteral("--print-address"))) ||
                    program == QLatin1String("mutter") || program == QLatin1String("gnome-shell") ||
                    program.endsWith(QLatin1String("/kwin_wayland"));
  process->setProcessChannelMode(read ? QProcess::SeparateChannels : QProcess::ForwardedErrorChannel);
  // Standard output is kept only for the daemon that prints its address; for the others,
  // compositors included, it is dropped, and what is read of a compositor is its error stream.
  if (!(program == QLatin1String("dbus-daemon") && arguments.contains(QStringLiteral("--print-address")))) {
    process->setStandardOutputFile(QProcess::nullDevice());
  }
  process->start(program, arguments);
  if (!process->waitForStarted(5000)) {
    error_ = program + QStringLiteral(" did not start: ") + process->errorString();
    return nullptr;
  }
  processes_.push_back(std::move(process));
  return processes_.back().get();
}

// Entries in extra override the desktop's own variables. Unlike startProcess, a failed start
// returns null without touching error_, so the caller has to check the pointer.
QProcess* HeadlessGnome::startClient(const QString& program, const QStringList& arguments,
                                     const QProcessEnvironment& extra) {
  QProcessEnvironment env = environment_;
  for (const QString& key : extra.keys()) env.insert(key, extra.value(key));
  auto process = std::make_unique<QProcess>();
  process->setProcessEnvironment(env);
  process->setProcessChannelMode(QProcess::MergedChannels);
  process->start(program, arguments);
  if (!process->waitForStarted(5000)) return nullptr;
  processes_.push_back(std::move(process));
  return processes_.back().get();
}

// Asks the bus again and again until the name has an owner or the time is up. A failed query
// counts as not registered.
bool HeadlessGnome::waitForBusName(const QString& name, int timeoutMs) {
  QDBusConnection connection = bus(QStringLiteral("gnome-probe"));
  return waitUntil([&] { return connection.interface()->isServiceRegistered(name).value(); },
                   std::chrono::milliseconds(timeoutMs));
}

// Creates a remote-desktop session, starts it and taps Shift; the && chain stops at the first
// refused call. The named connection stays open after this function returns, until the destructor
// disconnects it.
bool HeadlessGnome::attachKeyboard() {
  if (compositor_ == Compositor::kwin) return true;  // KWin's seat has its keyboard from the start
  QDBusConnection connection = bus(QStringLiteral("gnome-keyboard"));
  const QString service = QStringLiteral("org.gnome.Mutter.RemoteDesktop");
  QDBusMessage reply = connection.call(QDBusMessage::createMethodCall(
      service, QStringLiteral("/org/gnome/Mutter/RemoteDesktop"), service, QStringLiteral("CreateSession")));
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
  // The reply carries the new session's object path, and the calls below go to that object rather
  // than to the service's main one.
  const QString session = reply.arguments().first().value<QDBusObjectPath>().path();
  const QString sessionInterface = service + QStringLiteral(".Session");
  auto call = [&](const QString& method, const QVariantList& arguments) {
    QDBusMessage message = QDBusMessage::createMethodCall(service, session, sessionInterface, method);
    message.setArguments(arguments);
    return connection.call(message).type() == QDBusMessage::ReplyMessage;
  };
  // Unsigned so that the argument travels as a D-Bus uint32. The press is followed by a release,
  // otherwise Shift would stay held for the keys that come later.
  constexpr uint kLeftShift = 42;
  // The session stays until the desktop stops, so the keyboard stays attached.
  return call(QStringLiteral("Start"), {}) && call(QStringLiteral("NotifyKeyboardKeycode"), {kLeftShift, true}) &&
         call(QStringLiteral("NotifyKeyboardKeycode"), {kLeftShift, false});
}

}  // namespace korventa::test
