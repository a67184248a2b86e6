# Cross build for 64-bit ARM (Debian multiarch): the aarch64-linux-gnu compilers, the :arm64 libraries in
# /usr/lib/aarch64-linux-gnu, Qt's host tools from the amd64 packages, and the unit tests run through
# qemu-aarch64-static (no binfmt_misc is needed: CTest calls the emulator itself).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L /usr/aarch64-linux-gnu)
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config of the arm64 libraries")
set(QT_HOST_PATH /usr CACHE PATH "Qt's host tools (moc, rcc, qmlcachegen) from the amd64 packages")
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
# No fused multiply-add: GCC contracts a * b + c into one instruction on aarch64 (not on the x86-64
# baseline), which rounds differently; the bandwidth estimator then came out 9 % above its bound in one
# of its simulated links. The arm64 build computes as the amd64 one does.
set(CMAKE_C_FLAGS_INIT -ffp-contract=off)
set(CMAKE_CXX_FLAGS_INIT -ffp-contract=off)
