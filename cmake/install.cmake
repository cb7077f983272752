# `cmake --install build --prefix P` (DESTDIR honoured) puts the program where a desktop finds it:
#
#   P/bin/vigilwright                                         the one executable (stripped in Release)
#   P/share/applications/brackenfold.vigilwright.desktop      its entry in the application menu
#   P/share/icons/hicolor/NxN/apps/brackenfold.vigilwright.png the application icon, 16 to 256 px
#   P/share/icons/hicolor/scalable/apps/brackenfold.vigilwright.svg
#   P/share/man/man1/vigilwright.1                            its manual page, made from its help
#   P/share/metainfo/brackenfold.vigilwright.metainfo.xml     what software centres show of it
#   P/share/doc/vigilwright/README.md, and docs/ with the pages it links to
#
# Run from there, the program's start-at-login entry and its ~/.local/bin link name P/bin/vigilwright,
# as both follow the running executable.
if(NOT TARGET vigilwright)
  return()
endif()
include(GNUInstallDirs)

set(VW_APP_ID brackenfold.vigilwright)

# A Release build is installed stripped, also without `cmake --install --strip`: its symbol table
# only makes the file larger for someone who runs it. The other configurations carry debug
# information on purpose, so they are stripped only when asked. A package build turns this off and
# strips the program itself, keeping the debug information for its -dbgsym package.
option(VW_INSTALL_STRIPPED "Strip the program when a Release build is installed" ON)
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND VW_INSTALL_STRIPPED)
  install(CODE "set(CMAKE_INSTALL_DO_STRIP TRUE)")
endif()
install(TARGETS vigilwright RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

foreach(size IN ITEMS 16 24 32 48 64 128)
  install(FILES ${CMAKE_SOURCE_DIR}/icons/${size}x${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME ${VW_APP_ID}.png)
endforeach()
# The 256-pixel drawing: "128x128 at twice the density" in the icon set's own naming.
install(FILES ${CMAKE_SOURCE_DIR}/icons/128x128@2x.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps RENAME ${VW_APP_ID}.png)
install(FILES ${CMAKE_SOURCE_DIR}/icons/vigilwright.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME ${VW_APP_ID}.svg)

install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The pages the README links to, where its links find them.
install(FILES ${CMAKE_SOURCE_DIR}/docs/desktops.md ${CMAKE_SOURCE_DIR}/docs/development.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

# The manual page, from what the program built here prints as its help, so the two never differ.
set(vw_man_page ${CMAKE_BINARY_DIR}/vigilwright.1)
add_custom_command(
  OUTPUT ${vw_man_page}
  COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:vigilwright> -DOUTPUT=${vw_man_page}
          -P ${CMAKE_CURRENT_LIST_DIR}/man_page.cmake
  DEPENDS vigilwright ${CMAKE_CURRENT_LIST_DIR}/man_page.cmake
  COMMENT "Writing the manual page from the help"
  VERBATIM)
add_custom_target(vw_man_page ALL DEPENDS ${vw_man_page})
install(FILES ${vw_man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The software centres' description. Its newest release must be the version being built: a
# release that the metainfo does not list would reach people with an older one's description.
set(vw_metainfo ${CMAKE_CURRENT_LIST_DIR}/${VW_APP_ID}.metainfo.xml)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${vw_metainfo})
file(READ ${vw_metainfo} vw_metainfo_text)
string(REGEX MATCH "<release version=\"([^\"]+)\"" vw_newest_release "${vw_metainfo_text}")
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "${vw_metainfo}: the newest release is \"${CMAKE_MATCH_1}\", not the project's version ${PROJECT_VERSION}; "
                      "add a <release> for ${PROJECT_VERSION} at the top of its <releases>")
endif()
install(FILES ${vw_metainfo} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The menu entry names the executable by its full path, which is known only once the prefix is
# (cmake --install --prefix overrides the configured one), so it is written at install time, into
# a folder of the build tree of that destination's own: two installs of one build to two places
# at the same time (the tests do that) never write the same file.
install(CODE "
  set(vw_exec \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/vigilwright\")
  if(NOT IS_ABSOLUTE \"\${vw_exec}\")
    set(vw_exec \"\${CMAKE_CURRENT_SOURCE_DIR}/\${vw_exec}\")
  endif()
  set(VW_APP_ID ${VW_APP_ID})
  string(MD5 vw_destination \"\$ENV{DESTDIR}\${vw_exec}\")
  set(vw_entry_file \"${CMAKE_BINARY_DIR}/menu-entries/\${vw_destination}/${VW_APP_ID}.desktop\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/desktop_entry.cmake\")
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\" TYPE FILE
       FILES \"\${vw_entry_file}\")
")
