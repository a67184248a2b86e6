// Shared main() of the test executables: GoogleTest on top of a Qt application object, so that the
// code under test has its main-thread event loop. Executables linked against korventa_test_main_gui
// get a QGuiApplication (needs a display: the test command provides one), the others a QCoreApplication.
#include <QCoreApplication>
#ifdef KORVENTA_TEST_GUI
#include <QGuiApplication>
#endif
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

int main(int argc, char** argv) {
  // Looked for before InitGoogleTest, which removes the flags it understands from argv.
  bool listingOnly = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--gtest_list_tests") == 0) listingOnly = true;
  }
  ::testing::InitGoogleTest(&argc, argv);
  std::unique_ptr<QCoreApplication> app;
  if (!listingOnly) {
#ifdef KORVENTA_TEST_GUI
    app = std::make_unique<QGuiApplication>(argc, argv);
#else
    app = std::make_unique<QCoreApplication>(argc, argv);
#endif
  }
  return RUN_ALL_TESTS();
}
