# Included by src/app/CMakeLists.txt once vw_app exists.
#
# 1. The built page (web/dist) becomes a generated source of vw_app: every file Brotli-compressed
#    into a table, with the CSP hash of the page's script. File names under assets/ carry the page
#    build's content hash, so the folder is globbed anew at every build (CONFIGURE_DEPENDS) and the
#    generator takes whatever it finds.
# 2. The build settings of the application description: the update manifest's address and the
#    public key that verifies installers. Neither is a secret and neither is written into the code.

pkg_check_modules(VW_BROTLI_ENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(VW_BROTLI_DEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(VW_APP_SODIUM REQUIRED IMPORTED_TARGET libsodium)

set(VW_PAGE_DIST "${CMAKE_SOURCE_DIR}/web/dist" CACHE PATH "The built popover page (npm run build in web/)")

add_executable(vw_embed_assets ${CMAKE_CURRENT_LIST_DIR}/embed_assets.cpp)
target_link_libraries(vw_embed_assets PRIVATE PkgConfig::VW_BROTLI_ENC PkgConfig::VW_APP_SODIUM)

set(vw_page_source ${CMAKE_CURRENT_BINARY_DIR}/generated/page_assets.cpp)
file(GLOB_RECURSE vw_page_files CONFIGURE_DEPENDS "${VW_PAGE_DIST}/*")
if(NOT EXISTS "${VW_PAGE_DIST}/index.html")
  # Without the page the build must stop at the generator with its message, not link an old copy.
  file(REMOVE ${vw_page_source})
  message(WARNING "The built page is missing (${VW_PAGE_DIST}). Run `npm run build` in web/ before "
                  "building; scripts/build and scripts/test do it for you.")
endif()
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/generated)
add_custom_command(
  OUTPUT ${vw_page_source}
  COMMAND vw_embed_assets "${VW_PAGE_DIST}" ${vw_page_source}
  DEPENDS vw_embed_assets ${vw_page_files}
  COMMENT "Embedding the popover page from ${VW_PAGE_DIST}"
  VERBATIM)
target_sources(vw_app PRIVATE ${vw_page_source})
target_link_libraries(vw_app PRIVATE PkgConfig::VW_BROTLI_DEC)

set(VW_UPDATE_ENDPOINT "https://releases.brackenfold.dev/vigilwright/latest.json"
    CACHE STRING "HTTPS address of the update manifest")
set(VW_UPDATE_PUBKEY ""
    CACHE STRING "Update signing public key: base64 of the minisign public-key file (empty: no update is trusted)")
if(NOT VW_UPDATE_ENDPOINT MATCHES "^https://[^\"\\\\ ]+$")
  message(FATAL_ERROR "VW_UPDATE_ENDPOINT must be an https:// address, got '${VW_UPDATE_ENDPOINT}'")
endif()
# minisign writes the key id without leading zeros, so its key files are 98 to 113 bytes long and
# their base64 132 to 152 characters; the program's own key reader checks the content.
string(LENGTH "${VW_UPDATE_PUBKEY}" vw_pubkey_length)
math(EXPR vw_pubkey_rest "${vw_pubkey_length} % 4")
if(VW_UPDATE_PUBKEY AND (vw_pubkey_length LESS 132 OR vw_pubkey_length GREATER 152 OR NOT vw_pubkey_rest EQUAL 0
                         OR NOT VW_UPDATE_PUBKEY MATCHES "^[A-Za-z0-9+/=]+$"))
  message(FATAL_ERROR "VW_UPDATE_PUBKEY must be the base64 form of a minisign public-key file")
endif()
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/generated/app/build_settings.h CONTENT [[
// Generated from the build settings VW_UPDATE_ENDPOINT and VW_UPDATE_PUBKEY. Do not edit.
#pragma once
#define VW_UPDATE_ENDPOINT "@VW_UPDATE_ENDPOINT@"
#define VW_UPDATE_PUBKEY "@VW_UPDATE_PUBKEY@"
]] @ONLY)
target_include_directories(vw_app PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
