# fmt, spdlog and libsodium linked into the program rather than loaded as shared objects.
#
# The command line starts many times a day and every shared object costs it a mapping, relocations
# and page faults at each start, so what the program can carry itself it carries: the compiled parts
# of fmt and spdlog (Debian ships their headers and shared libraries, no static archives) are built
# here from their headers, once, into small static libraries of ours; libsodium comes from its
# static archive. The targets keep the usual names, fmt::fmt and spdlog::spdlog, so the modules link
# them as before. Everything is built with the project's hidden visibility, so neither the executable
# nor the tray module exports a symbol of them.
#
# Building the compiled parts once is much cheaper than the header-only modes, which compile the
# whole of spdlog and fmt's formatting core again in every unit that logs.

find_path(VW_FMT_INCLUDE_DIR fmt/format-inl.h REQUIRED)
find_path(VW_SPDLOG_INCLUDE_DIR spdlog/spdlog.h REQUIRED)

# fmt's version, from the header that defines it (core.h up to fmt 10, base.h from 11 on).
foreach(header base.h core.h)
  if(EXISTS ${VW_FMT_INCLUDE_DIR}/fmt/${header})
    file(STRINGS ${VW_FMT_INCLUDE_DIR}/fmt/${header} VW_FMT_VERSION_LINE REGEX "^#define FMT_VERSION [0-9]+")
    if(VW_FMT_VERSION_LINE)
      string(REGEX REPLACE ".* ([0-9]+).*" "\\1" VW_FMT_VERSION "${VW_FMT_VERSION_LINE}")
      break()
    endif()
  endif()
endforeach()

# Whether fmt.cpp supplies all that this version's headers leave to the library: a small program
# linked against it alone tells. Asked again only when fmt's version changes.
if(NOT DEFINED VW_FMT_LINKS_IN_VERSION OR NOT VW_FMT_LINKS_IN_VERSION STREQUAL "${VW_FMT_VERSION}")
  try_compile(VW_FMT_PROBE ${CMAKE_BINARY_DIR}/fmt-probe
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/linked_in/fmt_probe.cpp ${CMAKE_CURRENT_LIST_DIR}/linked_in/fmt.cpp
    CMAKE_FLAGS -DINCLUDE_DIRECTORIES=${VW_FMT_INCLUDE_DIR}
    CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON
    OUTPUT_VARIABLE VW_FMT_PROBE_OUTPUT)
  set(VW_FMT_LINKS_IN ${VW_FMT_PROBE} CACHE INTERNAL "fmt's compiled part is built into the program")
  set(VW_FMT_LINKS_IN_VERSION "${VW_FMT_VERSION}" CACHE INTERNAL "the fmt version VW_FMT_LINKS_IN was found for")
  if(NOT VW_FMT_PROBE)
    file(WRITE ${CMAKE_BINARY_DIR}/fmt-probe.log "${VW_FMT_PROBE_OUTPUT}")
  endif()
endif()

if(VW_FMT_LINKS_IN)
  add_library(vw_fmt STATIC ${CMAKE_CURRENT_LIST_DIR}/linked_in/fmt.cpp)
  target_include_directories(vw_fmt SYSTEM PUBLIC ${VW_FMT_INCLUDE_DIR})
else()
  # A version whose headers this unit does not know: its own shared library, which always fits.
  message(STATUS "fmt ${VW_FMT_VERSION}: linking the shared libfmt (fmt.cpp does not fit these headers; "
                 "see ${CMAKE_BINARY_DIR}/fmt-probe.log)")
  pkg_check_modules(VW_FMT_SHARED REQUIRED IMPORTED_TARGET GLOBAL fmt)
  add_library(vw_fmt INTERFACE)
  target_link_libraries(vw_fmt INTERFACE PkgConfig::VW_FMT_SHARED)
  target_include_directories(vw_fmt SYSTEM INTERFACE ${VW_FMT_INCLUDE_DIR})
endif()
add_library(fmt::fmt ALIAS vw_fmt)

add_library(vw_spdlog STATIC ${CMAKE_CURRENT_LIST_DIR}/linked_in/spdlog.cpp)
# The compiled-library mode over the external fmt, for this unit and every user of the headers.
target_compile_definitions(vw_spdlog PUBLIC SPDLOG_COMPILED_LIB SPDLOG_FMT_EXTERNAL)
target_include_directories(vw_spdlog SYSTEM PUBLIC ${VW_SPDLOG_INCLUDE_DIR})
target_link_libraries(vw_spdlog PUBLIC vw_fmt Threads::Threads)
add_library(spdlog::spdlog ALIAS vw_spdlog)

# libsodium: the archive where there is one, else the shared library.
pkg_check_modules(VW_SODIUM_PC REQUIRED libsodium)
find_library(VW_SODIUM_ARCHIVE NAMES libsodium.a HINTS ${VW_SODIUM_PC_LIBRARY_DIRS})
if(VW_SODIUM_ARCHIVE)
  add_library(vw_sodium STATIC IMPORTED GLOBAL)
  set_target_properties(vw_sodium PROPERTIES IMPORTED_LOCATION ${VW_SODIUM_ARCHIVE})
  target_include_directories(vw_sodium INTERFACE ${VW_SODIUM_PC_INCLUDE_DIRS})
  target_link_libraries(vw_sodium INTERFACE Threads::Threads)
else()
  message(WARNING "libsodium.a not found: linking the shared libsodium")
  pkg_check_modules(VW_SODIUM_SHARED REQUIRED IMPORTED_TARGET GLOBAL libsodium)
  add_library(vw_sodium INTERFACE IMPORTED GLOBAL)
  target_link_libraries(vw_sodium INTERFACE PkgConfig::VW_SODIUM_SHARED)
endif()
