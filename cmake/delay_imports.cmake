# Delay-load import libraries for the Windows build.
#
# Windows looks for a load-time import that is not a KnownDLL in the exe's own folder first, so a
# winhttp.dll lying next to a downloaded installer would run inside the elevated process before
# wmain. DLLs outside the KnownDLLs are therefore linked through delay-load import libraries:
# they are loaded on first use, after wmain has limited the search to System32
# (SetDefaultDllDirectories). GNU ld has no /DELAYLOAD; dlltool -y writes such a library from a
# .def file, and the export list comes from MinGW's own import library for the DLL, so every
# function MinGW declares stays available. The delay-load helper is MinGW's own
# (__delayLoadHelper2 in libmingwex).

find_program(VARO_DLLTOOL NAMES ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32-dlltool x86_64-w64-mingw32-dlltool dlltool
  REQUIRED)
find_program(VARO_NM NAMES ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32-nm x86_64-w64-mingw32-nm nm REQUIRED)

# Defines the interface library varo_delayed_<dll> for each DLL name given (e.g. winhttp).
function(varo_delay_import_libs)
  set(dir "${CMAKE_BINARY_DIR}/delayimp")
  foreach(dll ${ARGN})
    find_library(VARO_IMPLIB_${dll} NAMES lib${dll}.a REQUIRED)
    execute_process(COMMAND "${VARO_NM}" "${VARO_IMPLIB_${dll}}" OUTPUT_VARIABLE symbols
      COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX MATCHALL " I __imp_[A-Za-z0-9_]+" imports "${symbols}")
    list(TRANSFORM imports REPLACE " I __imp_" "  ")
    list(REMOVE_DUPLICATES imports)
    if(NOT imports)
      message(FATAL_ERROR "no exports found in ${VARO_IMPLIB_${dll}}")
    endif()
    list(JOIN imports "\n" exports)
    file(CONFIGURE OUTPUT "${dir}/${dll}.def" CONTENT "LIBRARY ${dll}.dll\nEXPORTS\n${exports}\n")
    set(lib "${dir}/lib${dll}_delay.a")
    add_custom_command(OUTPUT "${lib}"
      COMMAND "${VARO_DLLTOOL}" --input-def "${dir}/${dll}.def" --dllname ${dll}.dll --output-delaylib "${lib}"
      DEPENDS "${dir}/${dll}.def"
      COMMENT "Delay-load import library for ${dll}.dll")
    add_custom_target(varo_delayimp_${dll} DEPENDS "${lib}")
    add_library(varo_delayed_${dll} INTERFACE)
    target_link_libraries(varo_delayed_${dll} INTERFACE "${lib}")
    add_dependencies(varo_delayed_${dll} varo_delayimp_${dll})
  endforeach()
endfunction()
