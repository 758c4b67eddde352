# Cross-build for 32-bit ARM (hard-float) with Debian's arm-linux-gnueabihf toolchain and the armhf
# development packages from multiarch (/usr/lib/arm-linux-gnueabihf). Test binaries run under
# qemu-arm with the toolchain's own C library. scripts/install-deps --armhf installs all of it.
#
#   cmake -S . -B build/armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(KXM_CROSS_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${KXM_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KXM_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${KXM_CROSS_TRIPLET})

# Multiarch keeps the armhf libraries beside the host ones under /usr, so no root path is set
# (re-rooting would hide /usr/lib/arm-linux-gnueabihf); the library architecture above makes the
# find_* calls look in the armhf folders and never in the host's.

# pkg-config answers from the armhf .pc files only; a host PKG_CONFIG_PATH must not leak in.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${KXM_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

# ctest runs every test binary through the emulator, with the toolchain's C library. The armhf dev
# packages also install Debian's libc6:armhf, whose /lib/arm-linux-gnueabihf comes first in the
# loader's search; its libc.so.6 beside the toolchain's ld-linux-armhf.so.3 crashes every
# pthread_create. LD_LIBRARY_PATH=/lib (inside the -L prefix) keeps loader and libc from one build.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/${KXM_CROSS_TRIPLET} -E LD_LIBRARY_PATH=/lib)
