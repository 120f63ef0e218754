# Windows build: the product exe, its Win32 layer and the test-bed programs.
set(VARO_WIN_LIBS winhttp bcrypt crypt32 shell32 user32 gdi32 advapi32 kernel32)

file(GLOB VARO_WIN_SOURCES CONFIGURE_DEPENDS src/platform/win/*.cc src/ui/win/*.cc)
add_library(varo_win STATIC ${VARO_WIN_SOURCES})
target_link_libraries(varo_win PUBLIC varo_core ${VARO_WIN_LIBS})
# The portable code's SHA-256 is BCrypt's, in the Win32 layer: the two archives need each other.
target_link_libraries(varo_core PUBLIC varo_win)
target_compile_definitions(varo_core PUBLIC UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)

# Public roots compiled in from Debian's ca-certificates bundle (plus a test authority when asked).
set(VARO_ROOTS_CC "${CMAKE_BINARY_DIR}/generated/embedded_roots.cc")
add_custom_command(OUTPUT "${VARO_ROOTS_CC}"
  COMMAND python3 "${CMAKE_SOURCE_DIR}/scripts/embed_roots.py" "${VARO_ROOTS_CC}"
          /etc/ssl/certs/ca-certificates.crt ${VARO_TEST_ROOT_CA}
  DEPENDS "${CMAKE_SOURCE_DIR}/scripts/embed_roots.py" /etc/ssl/certs/ca-certificates.crt ${VARO_TEST_ROOT_CA}
  COMMENT "Embedding root certificates")
if(EXISTS "${CMAKE_SOURCE_DIR}/scripts/embed_roots.py")
  target_sources(varo_win PRIVATE "${VARO_ROOTS_CC}")
endif()

add_executable(varo-installer src/main/main.cc)
set_target_properties(varo-installer PROPERTIES OUTPUT_NAME varo-installer SUFFIX .exe)
target_link_libraries(varo-installer PRIVATE varo_win)
target_link_options(varo-installer PRIVATE -static -mwindows -municode)

# Test-bed programs: one folder per program, built only for Windows.
file(GLOB VARO_WINBED_DIRS LIST_DIRECTORIES true tests/winbed/*)
foreach(dir ${VARO_WINBED_DIRS})
  if(IS_DIRECTORY ${dir})
    get_filename_component(name ${dir} NAME)
    file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cc ${dir}/*.c)
    if(srcs)
      add_executable(winbed_${name} ${srcs})
      set_target_properties(winbed_${name} PROPERTIES OUTPUT_NAME ${name} SUFFIX .exe
        RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/winbed")
      target_link_libraries(winbed_${name} PRIVATE ${VARO_WIN_LIBS} psapi)
      target_compile_definitions(winbed_${name} PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
      target_link_options(winbed_${name} PRIVATE -static -municode)
    endif()
  endif()
endforeach()

# varo-probe.exe: drives single layers of the real Win32 build (runner, service control,
# placement ...) from the end-to-end tests. Test code; never shipped.
file(GLOB VARO_PROBE_SOURCES CONFIGURE_DEPENDS tests/winprobe/*.cc)
if(VARO_PROBE_SOURCES)
  add_executable(varo-probe ${VARO_PROBE_SOURCES})
  set_target_properties(varo-probe PROPERTIES SUFFIX .exe RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/winbed")
  target_link_libraries(varo-probe PRIVATE varo_win)
  target_link_options(varo-probe PRIVATE -static -municode)
endif()
