# Cross-builds for arm64 (Raspberry Pi class boards) on a Debian with amd64 and arm64 multiarch:
# crossbuild-essential-arm64 and the arm64 -dev packages beside the host's Qt tools, as
# scripts/arm64 sets it up. Programs built here run under qemu-aarch64 (the manual pages, the
# tests) when it is on the PATH.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# moc, rcc and the other tools are the host's.
set(QT_HOST_PATH /usr)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
find_program(KESTROVA_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(KESTROVA_QEMU_AARCH64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTROVA_QEMU_AARCH64})
endif()
# Debian's name of the architecture, for the packages and their build flags.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
