#pragma once
// The dialog in which the person picks the files to send: Qt's own file dialog (QFileDialog), which is the
// desktop's where Qt's platform theme has one (the FileChooser portal, GTK's) and otherwise Qt's widget
// dialog in a window of its own. Unlike the dialog of QtQuick.Dialogs, which draws Qt Quick Controls
// buttons that ignore a screen reader's press in Qt 6.4, its buttons answer AT-SPI as they answer the
// mouse. Not modal: the person can end the session while it is open. Needs a QApplication; without one
// open() does nothing. Main thread only.

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>


namespace korventa {

class FilePicker : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString title READ title WRITE setTitle NOTIFY titleChanged)
  // Where the dialog opens.
  Q_PROPERTY(QUrl folder READ folder WRITE setFolder NOTIFY folderChanged)
  Q_PROPERTY(bool isOpen READ isOpen NOTIFY isOpenChanged)

 public:
  explicit FilePicker(QObject* parent = nullptr);
  ~FilePicker() override;

  QString title() const { return title_; }
  void setTitle(const QString& title);
  QUrl folder() const { return folder_; }
  void setFolder(const QUrl& folder);
  bool isOpen() const { return dialog_ != nullptr; }

  // Opens the dialog, or raises it when it is open already.
  Q_INVOKABLE void open();
  Q_INVOKABLE void close();

 signals:
  void titleChanged();
  void folderChanged();
  void isOpenChanged();
  // The files the person picked ("Öffnen"); a cancelled dialog picks nothing.
  void picked(const QList<QUrl>& files);

 private:
  QString title_;
  QUrl folder_;
  // The open QFileDialog (held as a QObject, so that nothing of Qt Widgets reaches the users of this
  // header: QtTest's mouse functions would take a QGuiApplication for a QApplication).
  QPointer<QObject> dialog_;
};

}  // namespace korventa
