#pragma once
// A GNOME desktop without a screen, started for one test: its own D-Bus session bus and runtime
// directory (0700), PipeWire and WirePlumber, mutter with virtual monitors (one of 1920x1080 unless told
// otherwise; mutter lays several out left to right in the given order, tops aligned) and no X11;
// xdg-desktop-portal with the GNOME backend and the accessibility bus start on demand from that bus.
// Everything is stopped, newest first, when the object goes. A missing program is an error, not a skip.

#include <QDBusConnection>
#include <QProcess>
#include <QList>
#include <QProcessEnvironment>
#include <QSize>
#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <vector>

namespace korventa::test {

class HeadlessGnome {
 public:
  static constexpr QSize monitorSize{1920, 1080};

  // The compositor and its portal backend: GNOME's mutter alone, the whole GNOME Shell (headless, on a
  // system bus of its own, which the shell cannot start without), or KDE Plasma's KWin (its virtual
  // backend, xdg-desktop-portal-kde). KWin's virtual outputs all have the size of the first monitor given.
  enum class Compositor { mutter, gnomeShell, kwin };

  // The seat's keyboard has the US layout unless another XKB layout is named ("de"). Mutter without
  // GNOME Shell does not follow the input-source settings and always compiles "us"; it does read the
  // user's XKB directory ($XDG_CONFIG_HOME/xkb) first, so another layout is given to it as the
  // desktop's "us" symbols there. The keymap it hands its clients is then that layout's.
  explicit HeadlessGnome(const QString& keyboardLayout = QStringLiteral("us"),
                         const QList<QSize>& monitors = {monitorSize}, Compositor compositor = Compositor::mutter);
  ~HeadlessGnome();

  // Empty when everything is up; else what failed.
  QString error() const { return error_; }
  // The environment of a client of this desktop (bus, runtime directory, Wayland display).
  QProcessEnvironment environment() const { return environment_; }
  QString busAddress() const { return busAddress_; }
  // What the compositor printed so far (for failure messages).
  QString mutterLog() const { return mutterLog_; }
  // Absolute path of the Wayland socket.
  QByteArray waylandSocket() const;
  // A connection of the test to the desktop's session bus.
  QDBusConnection bus(const QString& name);

  // Gives the seat a keyboard, as a real machine has one: headless mutter starts without, and the first
  // key of a new virtual keyboard only attaches it (one Shift tap through mutter's own remote-desktop
  // interface, the test's business, not the agent's).
  bool attachKeyboard();

  // The process ID of one of the desktop's programs ("mutter", "pipewire", …); 0 when not running.
  qint64 processId(const QString& program) const;

  // The shell's lock screen (GNOME Shell only), as the person's own "lock" and unlock would: true when the
  // shell took the request.
  bool lockScreen();
  bool unlockScreen();

  // Starts a client program in this desktop (stdout and stderr merged, for the test to read); it is
  // stopped with the desktop.
  QProcess* startClient(const QString& program, const QStringList& arguments,
                        const QProcessEnvironment& extra = {});

 private:
  bool configureKeyboardLayout(const QString& layout);
  bool configureKdeKeyboardLayout(const QString& layout);
  QProcess* startMutter(const QList<QSize>& monitors);
  bool startSystemBus();
  bool startDisplayManagerPresence();
  bool callScreenShield(const QString& method, const QVariantList& arguments);
  QProcess* startKwin(const QList<QSize>& monitors);
  QProcess* startProcess(const QString& program, const QStringList& arguments, const QProcessEnvironment& env);
  bool waitForBusName(const QString& name, int timeoutMs);

  QTemporaryDir dir_;
  QString error_;
  QString busAddress_;
  QString displayName_ = QStringLiteral("korventa-wl-0");
  QString mutterLog_;
  Compositor compositor_;
  QProcessEnvironment environment_;
  std::vector<std::unique_ptr<QProcess>> processes_;
  QStringList connections_;
};

}  // namespace korventa::test
