# Cross-compiles the Windows .exe on Debian with MinGW-w64 (the posix thread model, which
# std::thread and the other C++ threading facilities need).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KUV_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KUV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KUV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KUV_MINGW_TRIPLE}-windres)

# Headers and libraries of the target (zlib from libz-mingw-w64-dev lives here).
set(CMAKE_FIND_ROOT_PATH /usr/${KUV_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained file to hand to a user: link zlib's static archive, not its DLL import
# library, and the GCC and C++ runtimes statically.
set(ZLIB_USE_STATIC_LIBS ON)
set(ZLIB_LIBRARY /usr/${KUV_MINGW_TRIPLE}/lib/libz.a CACHE FILEPATH "static zlib for MinGW")
set(ZLIB_INCLUDE_DIR /usr/${KUV_MINGW_TRIPLE}/include CACHE PATH "zlib headers for MinGW")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
