# Windows build: the product exe, its Win32 layer and the test-bed programs.
set(VARO_WIN_LIBS winhttp bcrypt crypt32 shell32 user32 gdi32 advapi32 kernel32 ole32 oleaut32 oleacc uxtheme)
# The product imports only KnownDLLs at load time; the rest are delay-loaded once wmain has
# limited the DLL search to System32 (scripts/check_imports.sh holds the line).
set(VARO_KNOWN_DLL_LIBS shell32 user32 gdi32 advapi32 kernel32 ole32 oleaut32)
include(cmake/delay_imports.cmake)
# uxtheme: the dark scroll bars of the terminal view.
varo_delay_import_libs(winhttp bcrypt crypt32 uxtheme)

file(GLOB VARO_WIN_SOURCES CONFIGURE_DEPENDS src/platform/win/*.cc src/ui/win/*.cc)
add_library(varo_win STATIC ${VARO_WIN_SOURCES})
target_link_libraries(varo_win PUBLIC varo_core varo_delayed_winhttp varo_delayed_bcrypt varo_delayed_crypt32
  varo_delayed_uxtheme ${VARO_KNOWN_DLL_LIBS})
target_link_libraries(varo_sha256 PUBLIC varo_delayed_bcrypt)
target_compile_definitions(varo_core PUBLIC UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)

# Release builds are built for size: every site downloads its own stamped copy. -Os, each
# function and object in its own section so that the linker drops what nothing references, and
# no symbols in the shipped file. bench/exe_size.sh measures the result from the linker map.
set(CMAKE_C_FLAGS_RELEASE "-Os -DNDEBUG -ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_RELEASE "-Os -DNDEBUG -ffunction-sections -fdata-sections")
set(CMAKE_EXE_LINKER_FLAGS_RELEASE "-Wl,--gc-sections -s")

# Public roots compiled in from the reviewed set kept in the repository (roots/public-roots.pem,
# taken from Debian's ca-certificates package by scripts/embed_roots.py --refresh and checked
# against its own header on every build); never the building machine's certificates, so a
# release is the same wherever it is built. A test build adds the test authority.
set(VARO_ROOTS_CC "${CMAKE_BINARY_DIR}/generated/embedded_roots.cc")
set(VARO_ROOTS_PEM "${CMAKE_SOURCE_DIR}/roots/public-roots.pem")
set(VARO_TEST_CA_ARGS)
if(VARO_TEST_ROOT_CA)
  set(VARO_TEST_CA_ARGS --test-ca "${VARO_TEST_ROOT_CA}")
endif()
add_custom_command(OUTPUT "${VARO_ROOTS_CC}"
  COMMAND python3 "${CMAKE_SOURCE_DIR}/scripts/embed_roots.py" "${VARO_ROOTS_CC}"
          --roots "${VARO_ROOTS_PEM}" ${VARO_TEST_CA_ARGS}
  DEPENDS "${CMAKE_SOURCE_DIR}/scripts/embed_roots.py" "${VARO_ROOTS_PEM}" ${VARO_TEST_ROOT_CA}
  COMMENT "Embedding root certificates")
if(EXISTS "${CMAKE_SOURCE_DIR}/scripts/embed_roots.py")
  target_sources(varo_win PRIVATE "${VARO_ROOTS_CC}")
endif()

# Version resource and application manifest: numbers from project(VERSION) in CMakeLists.txt.
# A build that must say what it is (e.g. one trusting a test authority) sets VARO_SPECIAL_BUILD
# to that text before this point; it shows as SpecialBuild and Comments in the file's properties.
enable_language(RC)
set(VARO_VERSION_QUAD "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
string(CONCAT VARO_VERSION_H "#define VARO_VERSION_MAJOR ${PROJECT_VERSION_MAJOR}\n#define VARO_VERSION_MINOR ${PROJECT_VERSION_MINOR}\n"
  "#define VARO_VERSION_PATCH ${PROJECT_VERSION_PATCH}\n#define VARO_VERSION_TEXT \"${PROJECT_VERSION}\"\n")
if(VARO_SPECIAL_BUILD)
  string(APPEND VARO_VERSION_H "#define VARO_SPECIAL_BUILD \"${VARO_SPECIAL_BUILD}\"\n")
endif()
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/generated/varo_version.h" CONTENT "${VARO_VERSION_H}")
configure_file(src/main/varo_installer.manifest.in "${CMAKE_BINARY_DIR}/generated/varo_installer.manifest" @ONLY)

add_executable(varo-installer src/main/main.cc src/main/varo_installer.rc)
target_include_directories(varo-installer PRIVATE "${CMAKE_BINARY_DIR}/generated")
set_source_files_properties(src/main/varo_installer.rc PROPERTIES
  OBJECT_DEPENDS "${CMAKE_BINARY_DIR}/generated/varo_version.h;${CMAKE_BINARY_DIR}/generated/varo_installer.manifest")
set_target_properties(varo-installer PROPERTIES OUTPUT_NAME varo-installer SUFFIX .exe)
target_link_libraries(varo-installer PRIVATE varo_win)
target_link_options(varo-installer PRIVATE -static -mwindows -municode
  "-Wl,-Map=$<TARGET_FILE_DIR:varo-installer>/varo-installer.map")
if(VARO_REQUIRE_SIGNED_BUILDS)
  target_compile_definitions(varo-installer PRIVATE VARO_REQUIRE_SIGNED_BUILDS=1)
endif()
# A test build also makes the same installer with VARO_REQUIRE_SIGNED_BUILDS for the end-to-end
# tests of the signed metadata: only the entry differs, so one tree builds both.
if(VARO_TEST_BUILD)
  add_executable(varo-installer-signed-builds src/main/main.cc src/main/varo_installer.rc)
  target_include_directories(varo-installer-signed-builds PRIVATE "${CMAKE_BINARY_DIR}/generated")
  set_target_properties(varo-installer-signed-builds PROPERTIES SUFFIX .exe)
  target_compile_definitions(varo-installer-signed-builds PRIVATE VARO_REQUIRE_SIGNED_BUILDS=1)
  target_link_libraries(varo-installer-signed-builds PRIVATE varo_win)
  target_link_options(varo-installer-signed-builds PRIVATE -static -mwindows -municode)
endif()

# Every program with the Win32 layer checks its own file against the digest fixed into it after
# linking (scripts/fix_own_digest.py). The link time stamp is the commit's (SOURCE_DATE_EPOCH), so
# two builds of one commit are the same bytes, digest included.
function(varo_fix_own_digest target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND python3 "${CMAKE_SOURCE_DIR}/scripts/fix_own_digest.py" "$<TARGET_FILE:${target}>"
    VERBATIM)
endfunction()
varo_fix_own_digest(varo-installer)
if(TARGET varo-installer-signed-builds)
  varo_fix_own_digest(varo-installer-signed-builds)
endif()

# Test-bed programs: one folder per program, built only for Windows.
file(GLOB VARO_WINBED_DIRS LIST_DIRECTORIES true tests/winbed/*)
list(FILTER VARO_WINBED_DIRS EXCLUDE REGEX "/planted-winhttp$")
set(VARO_WINBED_TARGETS)
foreach(dir ${VARO_WINBED_DIRS})
  if(IS_DIRECTORY ${dir})
    get_filename_component(name ${dir} NAME)
    file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cc ${dir}/*.c ${dir}/*.rc)
    if(srcs)
      add_executable(winbed_${name} ${srcs})
      set_target_properties(winbed_${name} PROPERTIES OUTPUT_NAME ${name} SUFFIX .exe
        RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/winbed")
      target_link_libraries(winbed_${name} PRIVATE ${VARO_WIN_LIBS} psapi)
      target_compile_definitions(winbed_${name} PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
      target_link_options(winbed_${name} PRIVATE -static -municode)
      list(APPEND VARO_WINBED_TARGETS winbed_${name})
    endif()
  endif()
endforeach()
# What the main job runs (scripts/build.sh --main-job): the product and the programs of the test
# bed's machine (the stand-ins, the test agent, the reset and the window inspector: what
# tests/e2e/bed/wine.py checks for), not the helpers only the end-to-end tests run.
set(VARO_BED_MACHINE_PROGRAMS sc tasklist taskkill powershell schtasks varo-agent bedreset wininspect)
list(TRANSFORM VARO_BED_MACHINE_PROGRAMS PREPEND winbed_)
add_custom_target(varo-bed DEPENDS varo-installer ${VARO_BED_MACHINE_PROGRAMS})

# A winhttp.dll that reports being loaded, planted beside the installer by the end-to-end tests.
# It lives in a folder of its own: beside the other test-bed programs it would be loaded by them.
add_library(winbed_planted_winhttp SHARED tests/winbed/planted-winhttp/planted.c)
set_target_properties(winbed_planted_winhttp PROPERTIES OUTPUT_NAME winhttp PREFIX "" SUFFIX .dll
  RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/winbed/planted")
target_link_options(winbed_planted_winhttp PRIVATE -static)
add_executable(winbed_planted_host tests/winbed/planted-winhttp/host.c)
set_target_properties(winbed_planted_host PROPERTIES OUTPUT_NAME planted-host SUFFIX .exe
  RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/winbed/planted")
target_link_libraries(winbed_planted_host PRIVATE winhttp)
target_link_options(winbed_planted_host PRIVATE -static)

# varo-probe.exe: drives single layers of the real Win32 build (runner, service control,
# placement ...) from the end-to-end tests. Test code; never shipped.
file(GLOB VARO_PROBE_SOURCES CONFIGURE_DEPENDS tests/winprobe/*.cc)
if(VARO_PROBE_SOURCES)
  add_executable(varo-probe ${VARO_PROBE_SOURCES} tests/winprobe/probe.rc)
  set_source_files_properties(tests/winprobe/probe.rc PROPERTIES
    OBJECT_DEPENDS "${CMAKE_SOURCE_DIR}/tests/winprobe/probe.manifest")
  set_target_properties(varo-probe PROPERTIES SUFFIX .exe RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/winbed")
  target_include_directories(varo-probe PRIVATE "${CMAKE_SOURCE_DIR}/tests/winprobe")
  target_link_libraries(varo-probe PRIVATE varo_win)
  target_link_options(varo-probe PRIVATE -static -municode)
  varo_fix_own_digest(varo-probe)
endif()

# varo-agent.msi, for fleet deployment: the installer as built, placed by the package and run by
# its custom action (varo-msi-action.dll) with the package's properties (tools/msi).
# It takes the Win32 text helpers (win_text.cc) and nothing else of the Win32 layer.
add_library(varo-msi-action SHARED tools/msi/msi_action_win.cc tools/msi/msi_action.cc src/platform/win/win_text.cc)
set_target_properties(varo-msi-action PROPERTIES PREFIX "" OUTPUT_NAME varo-msi-action)
target_include_directories(varo-msi-action PRIVATE tools)
target_link_libraries(varo-msi-action PRIVATE varo_core msi)
target_link_options(varo-msi-action PRIVATE -static -s)
find_program(VARO_WIXL wixl REQUIRED)
find_program(VARO_MSIBUILD msibuild REQUIRED)
add_custom_command(OUTPUT "${CMAKE_BINARY_DIR}/varo-agent.msi"
  COMMAND bash "${CMAKE_SOURCE_DIR}/tools/msi/build_msi.sh" "${CMAKE_BINARY_DIR}/varo-agent.msi" "${PROJECT_VERSION}"
          "$<TARGET_FILE:varo-installer>" "$<TARGET_FILE:varo-msi-action>" "${VARO_SOURCE_DATE_EPOCH}" "${VARO_SOURCE_COMMIT}"
  DEPENDS varo-installer varo-msi-action "${CMAKE_SOURCE_DIR}/tools/msi/varo-agent.wxs"
          "${CMAKE_SOURCE_DIR}/tools/msi/build_msi.sh" "${CMAKE_SOURCE_DIR}/tools/msi/reproducible_msi.py"
  COMMENT "Packaging varo-agent.msi")
add_custom_target(varo-msi ALL DEPENDS "${CMAKE_BINARY_DIR}/varo-agent.msi")
