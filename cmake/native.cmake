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
# varo-stamp's logic is unit-tested along with the footer code it shares with the installer.
if(EXISTS "${CMAKE_SOURCE_DIR}/tools/stamp/stamp_tool.cc")
  target_sources(unit_tests PRIVATE tools/stamp/stamp_tool.cc)
  target_include_directories(unit_tests PRIVATE tools/stamp)
endif()
include(GoogleTest)
gtest_discover_tests(unit_tests DISCOVERY_TIMEOUT 60)

if(VARO_FUZZ)
  file(GLOB VARO_FUZZ_SOURCES CONFIGURE_DEPENDS tests/fuzz/*_fuzz.cc)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # clang 14 cannot compile libstdc++ 12's std::expected, so the fuzzers are built with g++
    # and linked to clang's libFuzzer runtime. g++ offers no edge coverage libFuzzer reads;
    # its comparison tracing feeds libFuzzer's value profile (run with -use_value_profile=1).
    file(GLOB VARO_LIBFUZZER /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a)
    list(GET VARO_LIBFUZZER 0 VARO_LIBFUZZER)
    set(VARO_FUZZ_SHIM "${CMAKE_BINARY_DIR}/gcc_fuzz_shim.c")
    # g++ also traces floating-point compares, which libFuzzer has no hooks for.
    file(WRITE "${VARO_FUZZ_SHIM}"
      "void __sanitizer_cov_trace_cmpf(float a, float b) { (void)a; (void)b; }\n"
      "void __sanitizer_cov_trace_cmpd(double a, double b) { (void)a; (void)b; }\n")
    set(VARO_FUZZ_FLAGS -fsanitize=address,undefined -fsanitize-coverage=trace-cmp)
    target_compile_options(varo_core PRIVATE ${VARO_FUZZ_FLAGS})
  endif()
  foreach(src ${VARO_FUZZ_SOURCES})
    get_filename_component(name ${src} NAME_WE)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      add_executable(${name} ${src} "${VARO_FUZZ_SHIM}")
      target_compile_options(${name} PRIVATE ${VARO_FUZZ_FLAGS})
      target_link_options(${name} PRIVATE -fsanitize=address,undefined)
      target_link_libraries(${name} PRIVATE varo_core "${VARO_LIBFUZZER}")
    else()
      add_executable(${name} ${src})
      target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_libraries(${name} PRIVATE varo_core)
    endif()
  endforeach()
endif()

# Benchmarks: plain programs that measure ratios in one run (never timed assertions in tests).
file(GLOB VARO_BENCH_SOURCES CONFIGURE_DEPENDS bench/*_bench.cc)
foreach(src ${VARO_BENCH_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE varo_core)
endforeach()
