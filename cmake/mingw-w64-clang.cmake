# Cross-build for 64-bit Windows with clang, on the MinGW-w64 GCC's (posix
# threads) headers and libraries: the MinGW-w64 runtime, libstdc++, libgcc
# and winpthread. The binaries need the same DLLs as the GCC build's.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(WAS_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${WAS_MINGW_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${WAS_MINGW_TRIPLE})
set(CMAKE_RC_COMPILER ${WAS_MINGW_TRIPLE}-windres)
set(CMAKE_SYSROOT /usr/${WAS_MINGW_TRIPLE})

# clang does not find the GCC's own folder (a name such as 12-posix is no
# version it can read): the libstdc++ headers and libgcc come from the
# folder the GCC reports.
execute_process(COMMAND ${WAS_MINGW_TRIPLE}-g++-posix -print-libgcc-file-name
                OUTPUT_VARIABLE WAS_MINGW_LIBGCC OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
get_filename_component(WAS_MINGW_GCC_DIR "${WAS_MINGW_LIBGCC}" DIRECTORY)
# -femulated-tls: thread-local variables as the GCC makes them, which
# libstdc++'s (std::call_once's among them) are.
set(CMAKE_C_FLAGS_INIT "-femulated-tls")
set(CMAKE_CXX_FLAGS_INIT
    "-femulated-tls -isystem ${WAS_MINGW_GCC_DIR}/include/c++ -isystem ${WAS_MINGW_GCC_DIR}/include/c++/${WAS_MINGW_TRIPLE} -isystem ${WAS_MINGW_GCC_DIR}/include/c++/backward")
# lld: binutils' ld links clang's objects too, but warns about every type
# name that libstdc++ and clang both emit ("duplicate section has different
# size"). -pthread: winpthread, which libstdc++'s threads use.
set(WAS_MINGW_LINK_FLAGS "-fuse-ld=lld -pthread -L${WAS_MINGW_GCC_DIR}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${WAS_MINGW_LINK_FLAGS}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${WAS_MINGW_LINK_FLAGS}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${WAS_MINGW_LINK_FLAGS}")

set(CMAKE_FIND_ROOT_PATH /usr/${WAS_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# ctest and gtest_discover_tests run the .exe files under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
