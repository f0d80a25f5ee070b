# Helpers shared by every package.
#
#   kiv_library(<name> SOURCES <files> [DEPS <targets>])
#       A static library kiv_<name>; includes are written from src/ ("base/chan.h").
#   kiv_test(<name> SOURCES <files> [DEPS <targets>] [LABELS <labels>])
#       A GoogleTest binary <name>, its tests registered with CTest one by one.
#   kiv_benchmark(<name> SOURCES <files> [DEPS <targets>])
#       A Google Benchmark binary, built but not run by CTest.

set(KIV_WARNINGS -Wall -Wextra -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # g++ 12 reports impossible overlaps inside std::string at -O2 and above (a compiler fault,
  # fixed in 13); the warning would turn correct code into a failed Release build.
  list(APPEND KIV_WARNINGS -Wno-restrict)
endif()

function(kiv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(kiv_${name} STATIC ${ARG_SOURCES})
  target_include_directories(kiv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(kiv_${name} PRIVATE ${KIV_WARNINGS})
  target_link_libraries(kiv_${name} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

function(kiv_test name)
  if(NOT KIV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${KIV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  # One label per test, naming its binary and its extra labels ("pool_test_concurrency"):
  # `ctest -L` matches labels as regular expressions, and a list would not survive the trip
  # through gtest_discover_tests' properties.
  set(label ${name})
  foreach(extra IN LISTS ARG_LABELS)
    string(APPEND label "_${extra}")
  endforeach()
  # ThreadSanitizer runs the longest end-to-end tests (a whole migration run through wuqfs and
  # lmqsim) several times slower than a release build does.
  set(timeout 300)
  if(KIV_SANITIZE STREQUAL "thread")
    set(timeout 900)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS ${label} TIMEOUT ${timeout})
endfunction()

function(kiv_benchmark name)
  if(NOT KIV_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${KIV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
endfunction()
