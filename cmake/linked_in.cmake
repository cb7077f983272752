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

add_library(vw_fmt STATIC ${CMAKE_CURRENT_LIST_DIR}/linked_in/fmt.cpp)
target_include_directories(vw_fmt SYSTEM PUBLIC ${VW_FMT_INCLUDE_DIR})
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
