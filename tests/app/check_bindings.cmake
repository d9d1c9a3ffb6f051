# Fails when the committed interface bindings differ from what the back end's
# declarations print, or when an event declared in the sources is missing from
# the event table (src/app/events.cpp).
#
# Run as: cmake -DGENERATOR=<kestrin_bindings> -DCOMMITTED=<bindings.generated.ts>
#               -DKESTRIN_SRC=<src folder> -P check_bindings.cmake

execute_process(COMMAND ${GENERATOR} OUTPUT_VARIABLE printed RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "kestrin_bindings failed (${status})")
endif()
file(READ ${COMMITTED} committed)
if(NOT printed STREQUAL committed)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/bindings.printed.ts "${printed}")
  message(FATAL_ERROR
    "ui/src/lib/bindings.generated.ts is not what the declarations print "
    "(printed: ${CMAKE_CURRENT_BINARY_DIR}/bindings.printed.ts). Regenerate it with\n"
    "  cmake --build --preset default --target update_bindings")
endif()

# Every `kestrin_shell::Event<…> kName{"name"}` in the sources.
file(GLOB_RECURSE sources ${KESTRIN_SRC}/*.h ${KESTRIN_SRC}/*.cpp)
set(faults 0)
foreach(source ${sources})
  file(READ ${source} text)
  string(REGEX MATCHALL "Event<[^;{]*>[ \t\r\n]+k[A-Za-z0-9_]+[ \t\r\n]*{[ \t\r\n]*\"[^\"]+\"" found
         "${text}")
  foreach(declaration ${found})
    string(REGEX REPLACE ".*\"([^\"]+)\"$" "\\1" name "${declaration}")
    string(FIND "${committed}" "  \"${name}\": " at)
    if(at EQUAL -1)
      message(SEND_ERROR "${source} declares the event ${name}, which src/app/events.cpp does not list")
      math(EXPR faults "${faults} + 1")
    endif()
  endforeach()
endforeach()
if(faults GREATER 0)
  message(FATAL_ERROR "${faults} declared event(s) missing from the event table")
endif()
