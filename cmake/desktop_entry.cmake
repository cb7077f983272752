# Part of the install step (cmake/install.cmake): writes the application menu's entry for the
# executable at `vw_exec` to `vw_entry_file`, with the icon and file name `VW_APP_ID`.
#
# The Exec line follows the Desktop Entry rules for one argument: quoted when the path holds a
# reserved character (with ", `, $ and \ escaped inside the quotes), "%" doubled, then escaped as
# a string value (each backslash doubled).
set(vw_argument "${vw_exec}")
if(vw_argument MATCHES "[ \t\n\"'\\\\><~|&;$*?#()`]")
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" vw_argument "${vw_argument}")
  set(vw_argument "\"${vw_argument}\"")
endif()
string(REPLACE "%" "%%" vw_argument "${vw_argument}")
string(REPLACE "\\" "\\\\" vw_argument "${vw_argument}")
string(REPLACE "\n" "\\n" vw_argument "${vw_argument}")

file(WRITE "${vw_entry_file}" "[Desktop Entry]
Type=Application
Version=1.0
Name=Vigilwright
GenericName=Keep Awake
Comment=Keep your computer awake from the menu bar or the terminal
Exec=${vw_argument}
Icon=${VW_APP_ID}
Terminal=false
Categories=Utility;
Keywords=awake;sleep;suspend;inhibit;screensaver;
StartupNotify=false
")
