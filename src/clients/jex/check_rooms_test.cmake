# The include check of src/clients/jex against one planted include per rule (`cmake -P`):
#   -DSCRIPT=<check_rooms.cmake> -DWORK=<scratch folder>
# Each case is a file of PROGRAM/ROOM (rooms BELOW) holding one include line, and whether the
# check lets it through.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
# name | program | room | below | included header | passes
set(cases
  "agent_own_room|agents|flip|platform|clients/jex/agents/flip/walks.h|1"
  "agent_room_below|agents|flip|platform|clients/jex/agents/platform/arena.h|1"
  "agent_room_above|agents|platform||clients/jex/agents/flip/walks.h|0"
  "agent_volfmt|agents|flip|platform|clients/jex/volfmt/cbvsig.h|1"
  "agent_shared|agents|flip|platform|clients/jex/shared/uuid.h|1"
  "agent_includes_kivutil|agents|flip|platform|clients/jex/kivutil/secondary/engine.h|0"
  "agent_includes_kivutil_top|agents|process|flip|clients/jex/kivutil/cli/entry.h|0"
  "agent_volfmt_internal|agents|flip|platform|clients/jex/volfmt/internal/report_file.h|0"
  "kivutil_includes_agent|kivutil|verify|store|clients/jex/agents/platform/arena.h|0"
  "kivutil_room_below|kivutil|verify|store|clients/jex/kivutil/store/sqldb.h|1"
  "kivutil_room_above|kivutil|store||clients/jex/kivutil/secondary/engine.h|0"
  "kivutil_volfmt|kivutil|verify|store|clients/jex/volfmt/report.h|1"
  "volfmt_internal|volfmt|volfmt||clients/jex/volfmt/internal/report_file.h|1"
  "volfmt_includes_agent|volfmt|volfmt||clients/jex/agents/platform/arena.h|0"
  "volfmt_includes_kivutil|volfmt|volfmt||clients/jex/kivutil/store/sqldb.h|0"
  "shared_includes_volfmt|shared|shared||clients/jex/volfmt/cbvsig.h|0"
  "not_a_part|agents|flip|platform|clients/jex/other/x.h|0"
)
set(failed "")
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" f "${c}")
  list(GET f 0 name)
  list(GET f 1 program)
  list(GET f 2 room)
  list(GET f 3 below)
  list(GET f 4 header)
  list(GET f 5 passes)
  set(src "${WORK}/${name}.cpp")
  file(WRITE "${src}" "#include <string>\n\n#include \"${header}\"\n")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=${program} -DROOM=${room} -DBELOW=${below} -DFILES=${src}
            -DSTAMP=${WORK}/${name}.stamp -P ${SCRIPT}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(passes AND NOT rc EQUAL 0)
    string(APPEND failed "\n  ${name}: refused ${header}: ${out}")
  elseif(NOT passes AND rc EQUAL 0)
    string(APPEND failed "\n  ${name}: let ${header} through")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "include check:${failed}")
endif()
message(STATUS "include check: every case as expected")
