# The executables that load the window module, and the module, must not export
# their copies of a shared pointer's reference counting: every C++ library the
# window brings calls those functions by name, and would run our copies, built
# with other checks, in place of its own. The module exports no standard
# library function but those instantiated for the application's own types.
# Usage: cmake -DNM=nm -DPROGRAMS="a;b" -DMODULE=m -P check_exports.cmake
function(exported_functions file out)
  execute_process(COMMAND ${NM} -D --defined-only ${file}
                  OUTPUT_VARIABLE table RESULT_VARIABLE status ERROR_VARIABLE error)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} could not read ${file}: ${error}")
  endif()
  if(NOT table MATCHES "kestrin_")
    message(FATAL_ERROR "${file} exports none of the application's own symbols")
  endif()
  string(REPLACE "\n" ";" lines "${table}")
  set(names "")
  foreach(line IN LISTS lines)
    # "<address> <kind> <mangled name>": functions are T or W.
    if(line MATCHES "^[0-9a-f]+ [TW] ([^ ]+)$")
      list(APPEND names "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

foreach(file IN LISTS PROGRAMS)
  exported_functions(${file} names)
  list(FILTER names INCLUDE REGEX "_Sp_counted_base")
  if(names)
    string(REPLACE ";" "\n  " found "${names}")
    message(FATAL_ERROR "${file} exports shared pointer functions:\n  ${found}")
  endif()
endforeach()

exported_functions(${MODULE} names)
# A name in the standard namespace starts with _ZSt or _ZNSt (_ZNKSt for a
# const member, and the short forms of allocator, basic_string and the streams).
list(FILTER names INCLUDE REGEX "^_ZN?[KVRO]*S[tabsiod]")
list(FILTER names EXCLUDE REGEX "kestrin_")
if(names)
  string(REPLACE ";" "\n  " found "${names}")
  message(FATAL_ERROR "${MODULE} exports standard library functions:\n  ${found}")
endif()
