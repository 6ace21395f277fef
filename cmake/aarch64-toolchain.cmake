# Cross build for arm64 (aarch64-linux-gnu) with Debian's cross compiler,
# against the arm64 packages scripts/setup-arm64 unpacks into a sysroot:
# libraries, headers and CMake packages are looked for there only, programs
# (javac, jar, python3) on the host. Every test, and every tool a test
# starts, runs through the emulator below.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# Cached, so that what the build was configured with can be read back (the
# install test builds its consumers with the same compilers).
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc CACHE FILEPATH "C compiler")
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++ CACHE FILEPATH "C++ compiler")

set(ZELK_ARM64_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build-arm64/sysroot"
    CACHE PATH "The unpacked arm64 packages (scripts/setup-arm64)")
get_filename_component(ZELK_ARM64_SYSROOT "${ZELK_ARM64_SYSROOT}" ABSOLUTE)
if(NOT EXISTS "${ZELK_ARM64_SYSROOT}/.packages")
  message(FATAL_ERROR "${ZELK_ARM64_SYSROOT} is not an unpacked arm64 sysroot: run scripts/setup-arm64")
endif()
# The try_compile projects configure with this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZELK_ARM64_SYSROOT)

# Roots given on the command line (an install prefix) stay roots.
list(APPEND CMAKE_FIND_ROOT_PATH "${ZELK_ARM64_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The cross compiler also searches the host's /usr/include; the sysroot's
# headers come first, so a header both have is taken from the sysroot.
foreach(lang C CXX)
  set(CMAKE_${lang}_FLAGS_INIT
      "-isystem ${ZELK_ARM64_SYSROOT}/usr/include/aarch64-linux-gnu -isystem ${ZELK_ARM64_SYSROOT}/usr/include")
endforeach()
# Libraries that the linked ones need in turn (libutils needs libbacktrace,
# which needs 7z.so) are resolved in the sysroot, never on the host.
set(ZELK_ARM64_LINK_DIRS
    "${ZELK_ARM64_SYSROOT}/lib/aarch64-linux-gnu"
    "${ZELK_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu"
    "${ZELK_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu/android"
    "${ZELK_ARM64_SYSROOT}/usr/lib/p7zip")
foreach(dir ${ZELK_ARM64_LINK_DIRS})
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,-rpath-link,${dir}")
  string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " -Wl,-rpath-link,${dir}")
endforeach()

# The arm64 JVM for the JNI headers and libjvm (javac stays the host's).
set(ZELK_ARM64_JDK "${ZELK_ARM64_SYSROOT}/usr/lib/jvm/java-17-openjdk-arm64")
set(JAVA_INCLUDE_PATH "${ZELK_ARM64_JDK}/include" CACHE PATH "")
set(JAVA_INCLUDE_PATH2 "${ZELK_ARM64_JDK}/include/linux" CACHE PATH "")
set(JAVA_AWT_INCLUDE_PATH "${ZELK_ARM64_JDK}/include" CACHE PATH "")
set(JAVA_JVM_LIBRARY "${ZELK_ARM64_JDK}/lib/server/libjvm.so" CACHE FILEPATH "")
set(JAVA_AWT_LIBRARY "${ZELK_ARM64_JDK}/lib/libjawt.so" CACHE FILEPATH "")

# The loader, the C library and every other library a binary needs at run
# time come from the sysroot: qemu looks up absolute paths there first.
find_program(ZELK_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${ZELK_QEMU_AARCH64};-L;${ZELK_ARM64_SYSROOT}")
