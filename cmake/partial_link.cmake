# Makes the object of the installed static archive (cmake -P):
#   -DLD=ld -DOBJCOPY=objcopy -DNM=nm -DOBJECTS=<file listing the objects>
#   -DSHARED=<libquilan.so> -DOUT=<output object>
# All library objects are linked into one relocatable object, in which only
# the symbols that the shared library exports stay global; every internal
# name (C-callable helpers such as post or log_message, quilan::detail) is
# made local, so it can neither clash with nor be taken over by a program's
# own symbol of that name. Section groups are dissolved first: a group whose
# signature symbol has become local would still be merged with a program's
# group of the same name, leaving the archive's references to a discarded
# section.
foreach(var LD OBJCOPY NM OBJECTS SHARED OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "partial_link.cmake: ${var} is not set")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "${cmd} failed (${rc}):\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

file(STRINGS ${OBJECTS} objects)
run(${LD} -r -o ${OUT}.all.o ${objects})

run(${NM} -D --defined-only ${SHARED})
string(REGEX MATCHALL "[^\n]+" lines "${run_output}")
set(exports "")
foreach(line ${lines})
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] ([^ @]+)")
    string(APPEND exports "${CMAKE_MATCH_1}\n")
  endif()
endforeach()
if(exports STREQUAL "")
  message(FATAL_ERROR "partial_link.cmake: ${SHARED} exports nothing")
endif()
file(WRITE ${OUT}.exports "${exports}")

run(${OBJCOPY} --remove-section=.group --keep-global-symbols=${OUT}.exports
    ${OUT}.all.o ${OUT}.tmp)
file(RENAME ${OUT}.tmp ${OUT})
file(REMOVE ${OUT}.all.o)
