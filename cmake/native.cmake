# Native build: portable code, unit tests against the fake Windows, fuzz targets.
find_package(OpenSSL REQUIRED)
target_link_libraries(varo_core PUBLIC OpenSSL::Crypto)

if(VARO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  target_compile_options(varo_core PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
endif()

enable_testing()
find_package(GTest REQUIRED)
file(GLOB VARO_UNIT_SOURCES CONFIGURE_DEPENDS tests/unit/*.cc)
add_executable(unit_tests ${VARO_UNIT_SOURCES})
target_link_libraries(unit_tests PRIVATE varo_core GTest::gtest GTest::gtest_main GTest::gmock)
target_include_directories(unit_tests PRIVATE tests/unit)
# Tests build records from their leading fields (Payload{server, site, key, mode}); the fields
# after them keep their defaults on purpose.
target_compile_options(unit_tests PRIVATE -Wno-missing-field-initializers)
# Test portal key pairs (tests/keys): the tests sign payloads the way the portal does.
target_compile_definitions(unit_tests PRIVATE VARO_TEST_KEYS_DIR="${CMAKE_SOURCE_DIR}/tests/keys")
# The MSI custom action's decisions (tools/msi); its Win32 half is built for Windows only.
target_sources(unit_tests PRIVATE tools/msi/msi_action.cc)
target_include_directories(unit_tests PRIVATE tools)
include(GoogleTest)
gtest_discover_tests(unit_tests DISCOVERY_TIMEOUT 60)

if(VARO_FUZZ)
  # Built with clang (scripts/fuzz.sh takes Debian 12's clang-16) so that libFuzzer sees edge
  # coverage of the whole portable code, not only the targets.
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "the fuzz targets need clang 16 or later (CXX=clang++-16)")
  endif()
  # libstdc++ 12 offers std::expected only when __cpp_concepts >= 202002L; clang 16 implements
  # what that header needs but still announces 201907L.
  target_compile_options(varo_core PUBLIC -U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined)
  target_compile_options(varo_core PRIVATE -fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer)
  file(GLOB VARO_FUZZ_SOURCES CONFIGURE_DEPENDS tests/fuzz/*_fuzz.cc)
  foreach(src ${VARO_FUZZ_SOURCES})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address -fno-omit-frame-pointer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address)
    target_link_libraries(${name} PRIVATE varo_core)
  endforeach()
endif()

# Benchmarks: plain programs that measure ratios in one run (never timed assertions in tests).
file(GLOB VARO_BENCH_SOURCES CONFIGURE_DEPENDS bench/*_bench.cc)
foreach(src ${VARO_BENCH_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE varo_core)
endforeach()
# The child-process count runs the install on the fake Windows of the unit tests.
if(TARGET child_count_bench)
  target_sources(child_count_bench PRIVATE tests/unit/fake_windows.cc tests/unit/fake_scm.cc)
  target_include_directories(child_count_bench PRIVATE tests/unit)
endif()
