# Cross-builds for 64-bit Windows with Debian's mingw-w64 (the posix thread model, for
# std::thread and std::mutex). Programs are linked statically: nothing beside the .exe but the
# system's own DLLs.
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
#
# tools/build-windows.sh adds the libraries built for Windows (cmake/windows-libraries/).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(LUMARO_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${LUMARO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LUMARO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${LUMARO_MINGW_TRIPLE}-windres)

# Libraries, headers and packages come from the Windows side only (the cross compiler's own
# folder and whatever is added to CMAKE_FIND_ROOT_PATH); programs run on this machine.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${LUMARO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Windows 10 and later.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
# The C++ runtime, libgcc and winpthreads go into the program.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Release programs without their symbol tables (about 40 % of the file).
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
