# Fails when a source file includes a header of a floor it may not stand on.
#
# Every folder below src/ belongs to one floor; a file belongs to the floor of
# the longest folder in the table that holds it. All targets see the whole
# src/ tree on their include path, so the compiler would not catch a lower floor
# reaching up: this check does. A folder missing from the table fails too, so a
# new one is placed deliberately.
#
# Run as: cmake -DKESTRIN_SRC=<src folder> -P check_floors.cmake

cmake_policy(SET CMP0057 NEW)

# folder -> floor
set(folders
  common                    common
  shell                     shell
  store                     kestrin_store
  vesk_providers            vesk_providers
  managed_vesk              managed_vesk
  managed_pdf2zh            managed_pdf2zh
  vesk_api                  vesk_api
  pdf                       kestrin_pdf
  kestrin_jobs              kestrin_jobs
  app                       app
)

# floor -> the floors below it that it may include
set(may_common)
set(may_shell common)
set(may_kestrin_store common shell)
set(may_vesk_providers common shell)
set(may_managed_vesk common shell)
set(may_managed_pdf2zh common shell)
set(may_vesk_api common shell kestrin_store vesk_providers managed_vesk managed_pdf2zh)
set(may_kestrin_pdf common shell kestrin_store vesk_providers managed_vesk managed_pdf2zh)
set(may_kestrin_jobs common shell kestrin_store vesk_providers managed_vesk managed_pdf2zh
    vesk_api kestrin_pdf)
set(may_app common shell kestrin_store vesk_providers managed_vesk managed_pdf2zh vesk_api
    kestrin_pdf kestrin_jobs)

if(NOT KESTRIN_SRC)
  message(FATAL_ERROR "set KESTRIN_SRC to the src folder")
endif()

# The floor of a path below src/ in `out`, or "" when no folder of the table holds it.
function(floor_of path out)
  set(best "")
  set(best_length 0)
  list(LENGTH folders count)
  math(EXPR last "${count} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET folders ${i} folder)
    list(GET folders ${j} floor)
    string(LENGTH "${folder}/" length)
    string(SUBSTRING "${path}" 0 ${length} head)
    if(head STREQUAL "${folder}/" AND length GREATER best_length)
      set(best "${floor}")
      set(best_length ${length})
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE sources RELATIVE ${KESTRIN_SRC} ${KESTRIN_SRC}/*.h ${KESTRIN_SRC}/*.cpp)
set(faults 0)
foreach(source ${sources})
  floor_of("${source}" from)
  if(from STREQUAL "")
    message(SEND_ERROR "${source}: its folder has no floor; place it in tests/floors/check_floors.cmake")
    math(EXPR faults "${faults} + 1")
    continue()
  endif()
  file(STRINGS ${KESTRIN_SRC}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${includes})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" header "${line}")
    if(NOT EXISTS ${KESTRIN_SRC}/${header})
      continue()  # not one of ours (a generated or a third-party header)
    endif()
    floor_of("${header}" to)
    if(to STREQUAL from)
      continue()
    endif()
    if(NOT to IN_LIST may_${from})
      message(SEND_ERROR "${source} (floor ${from}) includes ${header} (floor ${to})")
      math(EXPR faults "${faults} + 1")
    endif()
  endforeach()
endforeach()

if(faults GREATER 0)
  message(FATAL_ERROR "${faults} include(s) cross the floors")
endif()
