# What a host developer gets: the DLL without debug information and its
# symbols in a file of their own beside it, the install tree and the
# release ZIP. The version everywhere is project()'s.
#
#   cmake --install BUILD --prefix DIR    the tree below, in DIR
#   cmake --build BUILD --target package  windowsaudiosession-<version>-win64.zip
#                                         and its .sha256, in BUILD
#
#   bin/windowsaudiosession_win64.dll     the plug-in
#   bin/windowsaudiosession_win64.pdb     its symbols (clang with lld, MSVC)
#   bin/windowsaudiosession_win64.dll.debug  or (GCC) its DWARF symbols,
#                                         named by the DLL's .gnu_debuglink
#   bin/wasrefhost.exe                    the reference host
#   lib/windowsaudiosession_win64.def     the exports, for an import library
#   include/sound_backend.h               the host interface
#   share/doc/windowsaudiosession/        README.md (for hosts), wasrefhost.md

set(WAS_DLL windowsaudiosession_win64)

# The symbols. clang links with lld, which writes a PDB (what Windows
# debuggers and llvm-symbolizer load) from CodeView; the DLL names it
# without a folder, so that a debugger finds it beside the DLL. GCC writes
# only DWARF: objcopy moves it into a file of its own and leaves a
# .gnu_debuglink to it (gdb, addr2line). Either way the DLL itself keeps
# no debug sections.
find_program(WAS_OBJCOPY NAMES x86_64-w64-mingw32-objcopy llvm-objcopy objcopy)
if(MINGW AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(WAS_DLL_SYMBOLS $<TARGET_FILE_DIR:${WAS_DLL}>/${WAS_DLL}.pdb)
  target_compile_options(wascore PRIVATE -gcodeview)
  target_compile_options(${WAS_DLL} PRIVATE -gcodeview)
  target_link_options(${WAS_DLL} PRIVATE "-Wl,--pdb=${WAS_DLL_SYMBOLS}"
                      "-Wl,-Xlink=-pdbaltpath:%_PDB%")
  # The runtime's objects bring DWARF of their own.
  add_custom_command(TARGET ${WAS_DLL} POST_BUILD
    COMMAND ${WAS_OBJCOPY} --strip-debug $<TARGET_FILE:${WAS_DLL}>
    VERBATIM)
elseif(MINGW)
  set(WAS_DLL_SYMBOLS $<TARGET_FILE:${WAS_DLL}>.debug)
  add_custom_command(TARGET ${WAS_DLL} POST_BUILD
    COMMAND ${WAS_OBJCOPY} --only-keep-debug $<TARGET_FILE_NAME:${WAS_DLL}>
            $<TARGET_FILE_NAME:${WAS_DLL}>.debug
    COMMAND ${WAS_OBJCOPY} --strip-all $<TARGET_FILE_NAME:${WAS_DLL}>
    COMMAND ${WAS_OBJCOPY} --add-gnu-debuglink=$<TARGET_FILE_NAME:${WAS_DLL}>.debug
            $<TARGET_FILE_NAME:${WAS_DLL}>
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${WAS_DLL}>
    VERBATIM)
elseif(MSVC)
  set(WAS_DLL_SYMBOLS $<TARGET_PDB_FILE:${WAS_DLL}>)
endif()

install(TARGETS ${WAS_DLL} RUNTIME DESTINATION bin)
if(DEFINED WAS_DLL_SYMBOLS)
  install(FILES ${WAS_DLL_SYMBOLS} DESTINATION bin)
endif()
install(FILES src/plugin/${WAS_DLL}.def DESTINATION lib)
install(FILES include/sound_backend.h DESTINATION include)
set(WAS_DOC_DIR share/doc/${PROJECT_NAME})
configure_file(docs/host-readme.md ${CMAKE_BINARY_DIR}/generated/README.md @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/generated/README.md DESTINATION ${WAS_DOC_DIR})

if(TARGET wasrefhost)
  target_compile_definitions(wasrefhost PRIVATE WAS_VERSION="${PROJECT_VERSION}")
  # It links its runtime statically and imports only system DLLs.
  install(TARGETS wasrefhost RUNTIME DESTINATION bin)
  if(MINGW)
    # Installed without its DWARF (most of its size).
    install(CODE "execute_process(COMMAND \"${WAS_OBJCOPY}\" --strip-debug
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/$<TARGET_FILE_NAME:wasrefhost>\"
      COMMAND_ERROR_IS_FATAL ANY)")
  endif()
  install(FILES tools/README.md DESTINATION ${WAS_DOC_DIR} RENAME wasrefhost.md)
endif()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-win64)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
include(CPack)

# The ZIP as a host developer gets it: made, checked against its sums,
# unpacked into an empty folder, and the boundary tests and the reference
# host run there against what it holds. The release is the GCC build's:
# lld 14 writes an export table with ordinal base 0 and an empty slot
# before the fifteen, which the boundary tests refuse.
if(WAS_BUILD_TESTS AND CMAKE_CROSSCOMPILING AND MINGW AND
   NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_test(NAME release_zip
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/release/check_release.sh
            --build ${CMAKE_BINARY_DIR} --version ${PROJECT_VERSION}
            --symbols dwarf --boundary-tests $<TARGET_FILE:boundary_tests>
            --wine ${CMAKE_CROSSCOMPILING_EMULATOR})
  set_tests_properties(release_zip PROPERTIES
    FIXTURES_REQUIRED wine_session LABELS release TIMEOUT 300)
endif()
