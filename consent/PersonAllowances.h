#pragma once
// The person's switches of the running remote session ("Steuerung erlauben", "Zwischenablage teilen",
// "Dateien erlauben"; see SessionAllowances.h): each remote session starts from the configured state, the
// person flips them at any time, and the supporter is told the state on every data channel that opens and
// after every change. While control is off the supporter also gets the watch-only notice with reason
// "person" (session/SupporterNotice.h). The session drops every message a switch does not permit.
// Main thread only.

#include "consent/SessionAllowances.h"
#include "session/SessionExtension.h"

#include <QObject>

namespace korventa {

class PersonAllowances : public QObject, public SessionExtension {
  Q_OBJECT
  Q_PROPERTY(bool control READ control WRITE setControl NOTIFY controlChanged)
  Q_PROPERTY(bool clipboard READ clipboard WRITE setClipboard NOTIFY clipboardChanged)
  Q_PROPERTY(bool files READ files WRITE setFiles NOTIFY filesChanged)

 public:
  explicit PersonAllowances(SessionAllowances startingState = {}, QObject* parent = nullptr);

  SessionAllowances current() const { return current_; }
  bool control() const { return current_.control; }
  bool clipboard() const { return current_.clipboard; }
  bool files() const { return current_.files; }
  void setControl(bool allowed);
  void setClipboard(bool allowed);
  void setFiles(bool allowed);
  // Whether a message of `kind` may pass in either direction now.
  bool permits(const QString& kind) const { return allowances::permits(current_, kind); }

  void begin(SendToSupporter send) override;
  void channelOpened() override;
  bool handle(const QJsonObject& message) override;
  void end() override;

 signals:
  void controlChanged();
  void clipboardChanged();
  void filesChanged();

 private:
  void apply(const SessionAllowances& next);
  void announce();

  SessionAllowances startingState_;
  SessionAllowances current_;
  SendToSupporter send_;
  bool channelOpen_ = false;
};

}  // namespace korventa
