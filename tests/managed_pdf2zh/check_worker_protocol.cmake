# Fails when the committed worker protocol module differs from what the message
# declarations print.
#
# Run as: cmake -DGENERATOR=<kestrin_worker_protocol> -DCOMMITTED=<kestrin_protocol.py>
#               -P check_worker_protocol.cmake

execute_process(COMMAND ${GENERATOR} OUTPUT_VARIABLE printed RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "kestrin_worker_protocol failed (${status})")
endif()
file(READ ${COMMITTED} committed)
if(NOT printed STREQUAL committed)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/kestrin_protocol.printed.py "${printed}")
  message(FATAL_ERROR
    "resources/layout-pack/pdf2zh/kestrin_protocol.py is not what the declarations print "
    "(printed: ${CMAKE_CURRENT_BINARY_DIR}/kestrin_protocol.printed.py). Regenerate it with\n"
    "  cmake --build --preset default --target update_worker_protocol")
endif()
