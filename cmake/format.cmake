# Runs clang-format over the project's C and C++ sources with the project's .clang-format.
#   cmake -DCLANG_FORMAT=<program> -DSOURCE_DIR=<top> -DMODE=fix|check -P format.cmake
# fix rewrites the files in place; check changes nothing, names each file that is not formatted
# and fails if there is one.

set(folders app window worker zip platform resources tools tests bench)
set(files)
foreach(folder ${folders})
  file(GLOB_RECURSE found LIST_DIRECTORIES false
       ${SOURCE_DIR}/${folder}/*.cpp ${SOURCE_DIR}/${folder}/*.h ${SOURCE_DIR}/${folder}/*.c)
  list(APPEND files ${found})
endforeach()
list(SORT files)

if(MODE STREQUAL "fix")
  execute_process(COMMAND ${CLANG_FORMAT} -i --style=file ${files}
                  WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "clang-format failed (${result})")
  endif()
  return()
endif()

# One run over all files; clang-format names each file that differs in its report.
execute_process(COMMAND ${CLANG_FORMAT} --dry-run --Werror --style=file ${files}
                WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE report)
set(unformatted)
if(NOT result EQUAL 0)
  string(REGEX MATCHALL "[^\n]+: (error|warning): code should be clang-formatted" lines "${report}")
  foreach(line ${lines})
    string(REGEX REPLACE ":[0-9]+:[0-9]+: (error|warning): .*" "" path "${line}")
    file(RELATIVE_PATH relative ${SOURCE_DIR} ${path})
    list(APPEND unformatted ${relative})
  endforeach()
  list(REMOVE_DUPLICATES unformatted)
  if(NOT unformatted)
    message(FATAL_ERROR "clang-format failed (${result}):\n${report}")
  endif()
endif()
list(LENGTH files checked)
if(unformatted)
  list(JOIN unformatted "\n  " names)
  message(FATAL_ERROR "not formatted (cmake --build <build> --target format fixes them):\n  ${names}")
endif()
message(STATUS "${checked} files formatted as .clang-format says")
