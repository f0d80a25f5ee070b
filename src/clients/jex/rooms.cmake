# kiv_jex_room_files(<dir>): the files of the room folder <dir>, set in the caller as
# room_sources (every .cpp but tests and main.cpp), room_tests (*_test.cpp) and room_checked
# (every file whose includes are checked).
function(kiv_jex_room_files dir)
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  file(GLOB headers CONFIGURE_DEPENDS ${dir}/*.h)
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  list(REMOVE_ITEM sources ${tests} ${dir}/main.cpp)
  set(checked ${sources} ${headers} ${tests})
  if(EXISTS ${dir}/main.cpp)
    list(APPEND checked ${dir}/main.cpp)
  endif()
  set(room_sources ${sources} PARENT_SCOPE)
  set(room_tests ${tests} PARENT_SCOPE)
  set(room_checked ${checked} PARENT_SCOPE)
endfunction()

# kiv_jex_check_rooms(<target> PROGRAM <program> ROOM <room> [BELOW <rooms>] FILES <files>):
# the build of <target> first checks the includes of FILES (check_rooms.cmake).
function(kiv_jex_check_rooms target)
  cmake_parse_arguments(ARG "" "PROGRAM;ROOM" "BELOW;FILES" ${ARGN})
  if(NOT ARG_FILES)
    return()
  endif()
  string(REPLACE ";" "|" files_arg "${ARG_FILES}")
  string(REPLACE ";" "|" below_arg "${ARG_BELOW}")
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${ARG_PROGRAM}_${ARG_ROOM}.includes.stamp)
  set(script ${PROJECT_SOURCE_DIR}/src/clients/jex/check_rooms.cmake)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=${ARG_PROGRAM} -DROOM=${ARG_ROOM} "-DBELOW=${below_arg}"
            "-DFILES=${files_arg}" -DSTAMP=${stamp} -P ${script}
    DEPENDS ${ARG_FILES} ${script}
    COMMENT "Checking the includes of ${ARG_PROGRAM}/${ARG_ROOM}"
    VERBATIM)
  add_custom_target(${target}_includes DEPENDS ${stamp})
  add_dependencies(${target} ${target}_includes)
endfunction()
