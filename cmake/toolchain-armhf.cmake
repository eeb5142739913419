# Cross build for 32-bit ARM (hard float) with Debian's cross compiler
# (crossbuild-essential-armhf) against the multiarch ":armhf" -dev packages,
# which install their libraries into /usr/lib/arm-linux-gnueabihf and their
# headers into /usr/include and /usr/include/arm-linux-gnueabihf.  Tests run
# under qemu-arm (qemu-user).
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(QEL_CROSS_TRIPLET arm-linux-gnueabihf)

set(CMAKE_C_COMPILER ${QEL_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QEL_CROSS_TRIPLET}-g++)

# Makes find_library, find_package and friends look in the multiarch folders
# lib/arm-linux-gnueabihf (and lib/arm-linux-gnueabihf/cmake) of each prefix,
# never in the build machine's lib/x86_64-linux-gnu.
set(CMAKE_LIBRARY_ARCHITECTURE ${QEL_CROSS_TRIPLET})

# pkg-config reads only the armhf .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${QEL_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

# Test programs run under user-mode emulation.  The armhf dynamic loader and
# libraries are those of the installed libc6:armhf (/lib/ld-linux-armhf.so.3,
# /lib/arm-linux-gnueabihf), found through the build machine's own paths, so
# the prefix given to -L is the root.  Pointing it at /usr/arm-linux-gnueabihf
# pairs the cross package's loader with libc6:armhf's libc, two builds that
# need not match (on Debian 12 even a threaded hello-world then crashes at
# exit).
find_program(QEL_QEMU_ARM NAMES qemu-arm qemu-arm-static)
if(QEL_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QEL_QEMU_ARM} -L /)
else()
  message(WARNING "qemu-arm not found (Debian package qemu-user): the tests cannot run")
endif()

# GCC notes on ARM that the passing of some structures changed in GCC 7.1;
# everything here is built by one compiler, so the note says nothing.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
