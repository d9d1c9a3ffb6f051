# Precompiled headers: the standard library, JSON and fmt headers that nearly
# every file of ours includes are parsed once per build instead of once per
# file. One header is compiled for the application's code and one, adding
# GoogleTest, for the tests; every other target reuses one of the two, so the
# flags of this build (sanitizers, debug information) are those it was made with.
#
# The precompiled header holds only system headers: its text, and so its cache
# entry, is the same in every checkout.

set(KESTRIN_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstdio>
  <cstdlib> <cstring> <expected> <filesystem> <fstream> <functional> <map> <memory> <mutex>
  <optional> <set> <string> <string_view> <system_error> <thread> <tuple> <type_traits>
  <unordered_map> <utility> <variant> <vector> <fmt/core.h> <nlohmann/json.hpp>)

file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/pch/pch_host.cpp CONTENT "")

add_library(kestrin_pch OBJECT ${CMAKE_BINARY_DIR}/pch/pch_host.cpp)
target_link_libraries(kestrin_pch PRIVATE nlohmann_json::nlohmann_json fmt::fmt)
target_precompile_headers(kestrin_pch PRIVATE ${KESTRIN_PCH_HEADERS})

if(TARGET GTest::gtest)
  add_library(kestrin_test_pch OBJECT ${CMAKE_BINARY_DIR}/pch/pch_host.cpp)
  target_link_libraries(kestrin_test_pch PRIVATE nlohmann_json::nlohmann_json fmt::fmt
                        GTest::gtest GTest::gmock)
  target_precompile_headers(kestrin_test_pch PRIVATE ${KESTRIN_PCH_HEADERS} <gtest/gtest.h>)
endif()

# Every target below `dir`.
function(kestrin_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    kestrin_targets_below(${sub} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Whether `target` compiles with fmt's usage requirements (its FMT_SHARED, which
# the precompiled header was made with), directly or through the libraries it links.
function(kestrin_sees_fmt target out)
  set(seen)
  get_target_property(queue ${target} LINK_LIBRARIES)
  while(queue)
    list(POP_FRONT queue library)
    if(library STREQUAL "fmt::fmt")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    if(library IN_LIST seen OR NOT TARGET ${library})
      continue()
    endif()
    list(APPEND seen ${library})
    get_target_property(interface ${library} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND queue ${interface})
    endif()
  endwhile()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# Each target of C++ files alone reuses a precompiled header: the tests' when it
# links GoogleTest. Position-independent targets (the window module and what it
# links, the page renderer) are compiled with other code-generation flags, and
# the few programs without fmt or with a package's -pthread with other macros:
# they parse their headers as before.
function(kestrin_use_precompiled_headers)
  kestrin_targets_below(${CMAKE_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE|OBJECT_LIBRARY)$"
       OR target MATCHES "^kestrin(_test)?_pch$")
      continue()
    endif()
    get_target_property(pic ${target} POSITION_INDEPENDENT_CODE)
    if(pic)
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.(c|cc|cpp|cxx)$")
    set(cxx_sources ${sources})
    list(FILTER cxx_sources INCLUDE REGEX "\\.cpp$")
    if(NOT cxx_sources OR NOT cxx_sources STREQUAL sources)
      continue()
    endif()
    kestrin_sees_fmt(${target} sees_fmt)
    if(NOT sees_fmt)
      continue()
    endif()
    get_target_property(libraries ${target} LINK_LIBRARIES)
    # A package compiled with -pthread (GTK, WebKit) defines _REENTRANT, which
    # the precompiled header was made without.
    set(threaded FALSE)
    foreach(library IN LISTS libraries)
      if(library MATCHES "^PkgConfig::" AND TARGET ${library})
        get_target_property(options ${library} INTERFACE_COMPILE_OPTIONS)
        if(options MATCHES "-pthread")
          set(threaded TRUE)
        endif()
      endif()
    endforeach()
    if(threaded)
      continue()
    endif()
    if(TARGET kestrin_test_pch AND "GTest::gtest" IN_LIST libraries)
      target_precompile_headers(${target} REUSE_FROM kestrin_test_pch)
    else()
      target_precompile_headers(${target} REUSE_FROM kestrin_pch)
    endif()
  endforeach()
endfunction()
