# The library's version, written in this one place: the top-level project()
# takes it from here, and every build of the library's sources (the main
# build, the fuzz targets, the benchmarks) generates quilan/version_number.h
# from it.
set(QN_VERSION 1.0.0)
set(_QN_VERSION_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/version_number.h.in)

# qn_version_header(<version> <include dir>): writes
# <include dir>/quilan/version_number.h for the given MAJOR.MINOR.PATCH.
function(qn_version_header version dir)
  if(NOT version MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
    message(FATAL_ERROR "version '${version}' is not MAJOR.MINOR.PATCH")
  endif()
  set(QN_VERSION_MAJOR ${CMAKE_MATCH_1})
  set(QN_VERSION_MINOR ${CMAKE_MATCH_2})
  set(QN_VERSION_PATCH ${CMAKE_MATCH_3})
  configure_file(${_QN_VERSION_TEMPLATE} ${dir}/quilan/version_number.h @ONLY)
endfunction()
