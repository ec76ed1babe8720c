# Runs a command that must fail, and must say why in a line matching EXPECT;
# passes if both hold, so that a check that fails for another reason, or
# never fails, is caught.
# Usage: cmake -DEXPECT=regex -P expect_failure.cmake -- command [args...]
set(command)
set(in_command OFF)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
  if(in_command)
    list(APPEND command "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} STREQUAL "--")
    set(in_command ON)
  endif()
endforeach()
if(NOT command OR NOT DEFINED EXPECT)
  message(FATAL_ERROR "usage: cmake -DEXPECT=regex -P ${CMAKE_CURRENT_LIST_FILE} -- command [args...]")
endif()
execute_process(COMMAND ${command} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
# CMake wraps long messages; the match reads them as one line.
string(REGEX REPLACE "[ \n]+" " " flat "${output}")
if(status EQUAL 0)
  message(FATAL_ERROR "it succeeded, but should have failed:\n${output}")
endif()
if(NOT flat MATCHES "${EXPECT}")
  message(FATAL_ERROR "it failed (${status}), but without saying '${EXPECT}':\n${output}")
endif()
message(STATUS "failed as it should (${status}), saying: ${CMAKE_MATCH_0}")
