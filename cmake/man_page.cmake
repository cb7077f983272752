# Part of the build (cmake/install.cmake): writes the manual page of the executable `PROGRAM` to
# `OUTPUT`, made from what `PROGRAM help` and `PROGRAM --version` print, so that the page and the
# help can never say different things.
#
# The help is a first line "Name: summary.", then blocks that each start with a heading at the left
# margin and hold indented lines, and a last "Support: ADDRESS" line. The "Usage" block becomes the
# SYNOPSIS; a block whose every line is a term and its description, set apart by three or more
# blanks in one column, becomes a list of terms; any other block is kept as it is printed.
#
# The date is the build's (SOURCE_DATE_EPOCH when set, as a package build sets it), in UTC.
cmake_minimum_required(VERSION 3.25)  # (empty list elements, the help's blank lines, are kept)

execute_process(COMMAND "${PROGRAM}" help OUTPUT_VARIABLE help RESULT_VARIABLE help_status)
execute_process(COMMAND "${PROGRAM}" --version OUTPUT_VARIABLE version RESULT_VARIABLE version_status
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT help_status EQUAL 0 OR NOT version_status EQUAL 0 OR help STREQUAL "")
  message(FATAL_ERROR "man page: ${PROGRAM} did not print its help (exit ${help_status}) and version (exit ${version_status})")
endif()
string(TIMESTAMP date "%Y-%m-%d" UTC)

# Text for roff: a backslash is printed by \e, a minus (options, "--") by \-, and a line that starts
# with a control character would be taken for a request.
function(vw_roff out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  if(text MATCHES "^[.']")
    set(text "\\&${text}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The help's lines, split into blocks at empty lines. A semicolon would split a CMake list.
string(REPLACE ";" "\\;" help "${help}")
string(REGEX REPLACE "\n$" "" help "${help}")
string(REPLACE "\n" ";" lines "${help}")

list(POP_FRONT lines first)
if(NOT first MATCHES "^([^:]+): (.+)\\.$")
  message(FATAL_ERROR "man page: the help's first line is not \"Name: summary.\": ${first}")
endif()
vw_roff(summary "${CMAKE_MATCH_2}")
string(TOLOWER "${CMAKE_MATCH_1}" command)
string(TOUPPER "${command}" title)

set(page ".TH ${title} 1 \"${date}\" \"${version}\" \"User Commands\"\n.SH NAME\n${command} \\- ${summary}\n")
# What the help leaves unsaid, because it is what a person does not type: the program alone.
set(about ".SH DESCRIPTION\nWithout arguments, \\fB${command}\\fR starts the tray application, which lives in the\ndesktop's tray until it is told to quit. With arguments it is the command line below, which\ncontrols the tray application or keeps the computer awake by itself.\n")
set(block_heading "")
set(block_lines "")
set(support "")

# Appends the block held in block_heading and block_lines to the page.
macro(vw_flush_block)
  if(NOT block_heading STREQUAL "")
    if(block_heading STREQUAL "Usage")
      set(section "SYNOPSIS")
    else()
      string(TOUPPER "${block_heading}" section)
    endif()
    # A list of terms when every line is "  TERM   DESCRIPTION" with the description in one column.
    set(column "")
    set(is_list TRUE)
    foreach(line IN LISTS block_lines)
      if(line MATCHES "^  ([^ ]+( [^ ]+)*)   +([^ ].*)$")
        string(LENGTH "${line}" whole)
        string(LENGTH "${CMAKE_MATCH_3}" rest)
        math(EXPR at "${whole} - ${rest}")
        if(column STREQUAL "")
          set(column ${at})
        elseif(NOT column EQUAL at)
          set(is_list FALSE)
        endif()
      else()
        set(is_list FALSE)
      endif()
    endforeach()
    string(APPEND page ".SH ${section}\n")
    if(is_list)
      foreach(line IN LISTS block_lines)
        string(REGEX MATCH "^  ([^ ]+( [^ ]+)*)   +([^ ].*)$" _ "${line}")
        vw_roff(term "${CMAKE_MATCH_1}")
        vw_roff(description "${CMAKE_MATCH_3}")
        string(APPEND page ".TP\n.B ${term}\n${description}\n")
      endforeach()
    else()
      string(APPEND page ".nf\n")
      foreach(line IN LISTS block_lines)
        string(REGEX REPLACE "^  " "" line "${line}")
        vw_roff(line "${line}")
        string(APPEND page "${line}\n")
      endforeach()
      string(APPEND page ".fi\n")
    endif()
    if(section STREQUAL "SYNOPSIS")
      string(APPEND page "${about}")
    endif()
  endif()
  set(block_heading "")
  set(block_lines "")
endmacro()

foreach(line IN LISTS lines)
  if(line STREQUAL "")
    vw_flush_block()
  elseif(line MATCHES "^Support: (.+)$")
    vw_flush_block()
    set(support "${CMAKE_MATCH_1}")
  elseif(block_heading STREQUAL "" AND line MATCHES "^[^ ]")
    set(block_heading "${line}")
  elseif(NOT block_heading STREQUAL "" AND line MATCHES "^  ")
    list(APPEND block_lines "${line}")
  else()
    message(FATAL_ERROR "man page: a line of the help fits no block: ${line}")
  endif()
endforeach()
vw_flush_block()

if(NOT support STREQUAL "")
  vw_roff(support "${support}")
  string(APPEND page ".SH REPORTING BUGS\n${support}\n")
endif()
file(WRITE "${OUTPUT}" "${page}")
