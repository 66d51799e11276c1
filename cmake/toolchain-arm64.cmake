# Cross build for 64-bit ARM (a Raspberry Pi 4 or 5 running Debian's arm64) on a Debian machine
# of another architecture, with Debian's cross compiler (crossbuild-essential-arm64) and the
# arm64 development packages installed beside the machine's own (multiarch: their libraries in
# /usr/lib/aarch64-linux-gnu). scripts/cross-test.sh arm64 sets all of this up in a Debian root.
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# CMake finds the arm64 libraries and CMake packages by the library architecture above.
# pkg-config reads the arm64 .pc files (and the architecture-free ones), never the build
# machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
# Qt's code generators (moc, rcc, lrelease) and their CMake packages are the build machine's own.
execute_process(COMMAND dpkg-architecture -qDEB_BUILD_MULTIARCH OUTPUT_VARIABLE _build_multiarch
  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(QT_HOST_PATH /usr)
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/${_build_multiarch}/cmake)

# Test programs run through qemu-user when the kernel does not hand arm64 programs to it by
# itself (scripts/qemu-binfmt.sh registers it).
find_program(KAVREN_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(KAVREN_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KAVREN_QEMU_AARCH64})
endif()
