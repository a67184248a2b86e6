#pragma once
// Looks into the running QML window of a test: the visible texts of its item tree, items by object name,
// the screen shown in the content area, real mouse clicks on items, and screenshots saved as artefacts.

#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <QStringList>

#include <ostream>

// Readable QString values in test failure messages.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace korventa::test {

// Every visible text (Text and TextEdit items) of the window, in item-tree order.
QStringList visibleTexts(QQuickWindow* window);
// The first item under `root` (depth first) whose objectName is `name`, or nullptr.
QQuickItem* findItem(QQuickItem* root, const QString& name);
QQuickItem* findItem(QQuickWindow* window, const QString& name);
// `root` and every item under it, depth first.
QList<QQuickItem*> allItems(QQuickItem* root);
// All items under `root` with that objectName.
QList<QQuickItem*> findItems(QQuickItem* root, const QString& name);
// The objectName of the screen in the content area ("" when none).
QQuickItem* shownScreen(QQuickWindow* window);
QString shownScreenName(QQuickWindow* window);
// The visible button with this text, or nullptr.
QQuickItem* findButton(QQuickWindow* window, const QString& text);
// Presses and releases the left mouse button over the centre of `item`, through the window.
void clickItem(QQuickWindow* window, QQuickItem* item);
// Renders the window now (layouts polished) and returns its image.
QImage grab(QQuickWindow* window);
// Saves the window's image as <artefacts dir>/<name>.png and returns the path.
QString saveScreenshot(QQuickWindow* window, const QString& name);
// Runs the deletions that a destroyed window left queued, so that a test ending right after a window
// is gone does not leave them behind.
void flushDeferredDeletes();
// $KORVENTA_ARTIFACTS_DIR/app, else the build directory's artifacts/app.
QString artifactsDir();

}  // namespace korventa::test
