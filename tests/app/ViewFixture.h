/*
 * Gives each view test a fake session preset to the ready state and, once showWindow() is called,
 * a real window bound to it. Tests change the session and look at the result through w() and
 * item(), which need that call first because they use the window pointer unchecked.
 */
#pragma once
// A shown window on a stand-in session, for the view tests.

#include "app/SupportWindow.h"
#include "tests/app/FakeSupportSession.h"
#include "tests/app/WindowProbe.h"
#include "tests/support/EventLoop.h"

#include <gtest/gtest.h>

#include <memory>

namespace korventa::test {

class ViewFixture : public ::testing::Test {
 protected:
  // Both permissions granted, online, registered: the ready screen.
  void SetUp() override {
    session.setStatus(QStringLiteral("ready"));
    session.setDeviceId(QStringLiteral("482 193 775"));
    session.setCode(QStringLiteral("731904"));
    session.setOnline(true);
    session.setScreenGranted(true);
    session.setAccessibilityGranted(true);
    session.setPhase(FakeSupportSession::ready);
  }

  void TearDown() override {
    // The window goes first, then the deletions it left queued are run, all while the session it
    // points to still exists.
    window.reset();
    flushDeferredDeletes();
  }

  void showWindow() {
    window = std::make_unique<SupportWindow>(&session);
    ASSERT_TRUE(window->isLoaded()) << window->errorString().toStdString();
    window->show();
    // A failed ASSERT here leaves showWindow() only; the calling test goes on.
    ASSERT_TRUE(waitUntil([&] { return w()->isExposed(); }));
    grab(w());
  }

  QQuickWindow* w() const { return window->window(); }
  QQuickItem* item(const char* name) const { return findItem(w(), QString::fromLatin1(name)); }

  FakeSupportSession session;
  // Declared after the session, so it is destroyed before it.
  std::unique_ptr<SupportWindow> window;
};

}  // namespace korventa::test
