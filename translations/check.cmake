# Fails when a text that the code marks for translation has no translation: runs lupdate over
# the translated folders into a copy of each .ts in WORK_DIR and lists every message that it
# marks unfinished (a new text, or one whose source changed).
#   cmake -DLUPDATE=<lupdate> -DSOURCE_DIR=<checkout> -DWORK_DIR=<folder> -P check.cmake
file(GLOB ts_files ${SOURCE_DIR}/translations/*.ts)
if(NOT ts_files)
  message(FATAL_ERROR "no .ts files in ${SOURCE_DIR}/translations")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(failed FALSE)
foreach(ts ${ts_files})
  get_filename_component(name ${ts} NAME)
  file(COPY ${ts} DESTINATION ${WORK_DIR})
  execute_process(COMMAND ${LUPDATE} -silent -locations none -extensions cpp,h
                          ${SOURCE_DIR}/app ${SOURCE_DIR}/window ${SOURCE_DIR}/worker -ts ${WORK_DIR}/${name}
                  RESULT_VARIABLE result ERROR_QUIET)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "lupdate failed (${result}) on ${name}")
  endif()
  file(READ ${WORK_DIR}/${name} content)
  string(REGEX MATCHALL "<source>[^<]*</source>[ \r\n]*<translation type=\"unfinished\"" unfinished "${content}")
  foreach(entry ${unfinished})
    string(REGEX REPLACE "<source>([^<]*)</source>.*" "\\1" text "${entry}")
    message("${name}: no translation for \"${text}\"")
    set(failed TRUE)
  endforeach()
endforeach()
if(failed)
  message(FATAL_ERROR "untranslated texts: run `cmake --build <build> --target translations-update`, translate them in the .ts (Qt Linguist) and build again")
endif()
message("every text has its translation")
