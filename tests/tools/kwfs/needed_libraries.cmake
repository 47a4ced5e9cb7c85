# Fails when kwfs asks the loader for a shared library other than the C
# library's own: each one costs every kwfs process its mapping, relocations
# and page faults, and scripts start one kwfs per file.
# Usage: cmake -DKWFS=<path> -P needed_libraries.cmake
execute_process(COMMAND readelf -d ${KWFS} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf -d ${KWFS} failed")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[([^]\n]*)\\]" lines "${dynamic}")
set(others "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE ".*\\[([^]]*)\\]$" "\\1" lib "${line}")
  if(NOT lib MATCHES "^(libc|libm|ld-linux[-a-z0-9_]*)\\.so")
    list(APPEND others ${lib})
  endif()
endforeach()
if(others)
  message(FATAL_ERROR "kwfs loads ${others} at every start")
endif()
