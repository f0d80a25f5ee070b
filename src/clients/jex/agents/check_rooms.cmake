# Checks the includes of one room of the agent (run by the build, `cmake -P`):
#   -DROOM=<room> -DBELOW=<room>|<room>... -DFILES=<file>|<file>... -DSTAMP=<file>
# A file of a room may include headers of its own room and of the rooms below it, written
# from src/ with the room ("clients/jex/agents/platform/attrib.h"); anything else stops the
# build.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" below "${BELOW}")
string(REPLACE "|" ";" files "${FILES}")
set(bad "")
foreach(f IN LISTS files)
  file(STRINGS "${f}" lines REGEX "^#include \"clients/jex/agents/")
  foreach(line IN LISTS lines)
    if(line MATCHES "^#include \"clients/jex/agents/([^/\"]+)/[^/\"]+\"")
      set(room "${CMAKE_MATCH_1}")
      if(room STREQUAL ROOM OR room IN_LIST below)
        continue()
      endif()
      string(APPEND bad "\n  ${f}: ${line} (room ${room} is not below ${ROOM})")
    else()
      string(APPEND bad "\n  ${f}: ${line} (not in a room)")
    endif()
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "includes that leave the room ${ROOM}:${bad}")
endif()
file(TOUCH "${STAMP}")
