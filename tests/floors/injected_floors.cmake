# The floor check fails on each kind of upward reach it claims to catch.
#
# Each case below is injected into a fresh scratch copy of src/ and ui/ (sources
# and tsconfig.json only); the check must then fail with a message that names
# the file and the floors. The clean copy must pass, so a case fails for its own
# injection and not for the copy.
#
# Run as: cmake -DKESTRIN_SRC=<src> -DKESTRIN_UI=<ui> -DSCRATCH=<folder>
#               -DCHECK=<check_floors.cmake> -P injected_floors.cmake

cmake_policy(VERSION 3.25)

foreach(required KESTRIN_SRC KESTRIN_UI SCRATCH CHECK)
  if(NOT ${required})
    message(FATAL_ERROR "set ${required}")
  endif()
endforeach()

set(failures 0)

# A fresh copy of the tree. Its tsconfig.json gains a path alias ("@/*" for
# "src/*") and src/app/ a template that no CMake rule names, both unused by
# the clean tree, so the alias and template cases have one to reach.
function(fresh_copy)
  file(REMOVE_RECURSE "${SCRATCH}")
  file(MAKE_DIRECTORY "${SCRATCH}/ui")
  file(COPY "${KESTRIN_SRC}/" DESTINATION "${SCRATCH}/src")
  file(COPY "${KESTRIN_UI}/src/" DESTINATION "${SCRATCH}/ui/src")
  file(READ "${KESTRIN_UI}/tsconfig.json" tsconfig)
  string(JSON tsconfig SET "${tsconfig}" compilerOptions baseUrl "\".\"")
  string(JSON tsconfig SET "${tsconfig}" compilerOptions paths "{\"@/*\": [\"src/*\"]}")
  file(WRITE "${SCRATCH}/ui/tsconfig.json" "${tsconfig}")
  file(WRITE "${SCRATCH}/src/app/build_info.h.in" "#define KESTRIN_BUILD \"@KESTRIN_BUILD@\"\n")
endfunction()

function(run_check rc_out text_out)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -DKESTRIN_SRC=${SCRATCH}/src -DKESTRIN_UI=${SCRATCH}/ui -P "${CHECK}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  # CMake wraps long messages; compare with the white space folded.
  string(REGEX REPLACE "[ \t\r\n]+" " " text "${out}${err}")
  set(${rc_out} "${rc}" PARENT_SCOPE)
  set(${text_out} "${text}" PARENT_SCOPE)
endfunction()

# inject(<case> <file below the scratch copy> APPEND|WRITE <text> <expected>...)
# Each expected text must appear in the check's message.
function(inject name file mode text)
  fresh_copy()
  if(mode STREQUAL "APPEND")
    if(NOT EXISTS "${SCRATCH}/${file}")
      message(SEND_ERROR "${name}: ${file} is not in the tree; update the case")
      math(EXPR failures "${failures} + 1")
      set(failures ${failures} PARENT_SCOPE)
      return()
    endif()
    file(APPEND "${SCRATCH}/${file}" "\n${text}\n")
  else()
    file(WRITE "${SCRATCH}/${file}" "${text}\n")
  endif()
  run_check(rc output)
  set(missing)
  foreach(expected ${ARGN})
    string(REGEX REPLACE "[ \t\r\n]+" " " expected "${expected}")
    string(FIND "${output}" "${expected}" at)
    if(at EQUAL -1)
      list(APPEND missing "${expected}")
    endif()
  endforeach()
  if(rc EQUAL 0 OR missing)
    message(SEND_ERROR "${name}: the check should fail naming [${missing}] (exit ${rc}); it said: ${output}")
    math(EXPR failures "${failures} + 1")
  else()
    message(STATUS "caught: ${name}")
  endif()
  set(failures ${failures} PARENT_SCOPE)
endfunction()

fresh_copy()
run_check(rc output)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the clean copy should pass the floor check; it said: ${output}")
endif()

# case | file | how | injected text | what the message must name
inject("quoted include" src/store/document.cpp APPEND "#include \"app/bridge.h\""
       "src/store/document.cpp (floor kestrin_store) includes app/bridge.h" "floor app)")
inject("angle-bracket include" src/vesk_providers/debug_log.cpp APPEND "#include <kestrin_jobs/deletion.h>"
       "src/vesk_providers/debug_log.cpp (floor vesk_providers) includes kestrin_jobs/deletion.h" "floor kestrin_jobs)")
inject("relative include, sideways" src/pdf/diagnostics.cpp APPEND "#include \"../vesk_api/lightning_commands.h\""
       "src/pdf/diagnostics.cpp (floor kestrin_pdf) includes ../vesk_api/lightning_commands.h" "floor vesk_api)")
inject("relative include from a subfolder" src/kestrin_jobs/formats/txt.cpp APPEND "#include \"../../app/bridge.h\""
       "src/kestrin_jobs/formats/txt.cpp (floor kestrin_jobs) includes ../../app/bridge.h" "floor app)")
inject("an .inc source" src/common/tables.inc WRITE "#include \"shell/shell.h\""
       "src/common/tables.inc (floor common) includes shell/shell.h" "floor shell)")
inject("an .in source" src/managed_pdf2zh/worker_script.cpp.in APPEND "#include \"vesk_api/lightning_commands.h\""
       "src/managed_pdf2zh/worker_script.cpp.in (floor managed_pdf2zh) includes vesk_api/lightning_commands.h"
       "floor vesk_api)")
inject("a .c source" src/common/plain.c WRITE "#include <store/document.h>"
       "src/common/plain.c (floor common) includes store/document.h" "floor kestrin_store)")
inject("a header configured by a CMake rule" src/common/archive.cpp APPEND
       "#include \"managed_pdf2zh/worker_script.cpp\""
       "src/common/archive.cpp (floor common) includes managed_pdf2zh/worker_script.cpp"
       "floor managed_pdf2zh)")
inject("a header configured from a template" src/store/document.cpp APPEND "#include \"app/build_info.h\""
       "src/store/document.cpp (floor kestrin_store) includes app/build_info.h (generated app/build_info.h, floor app)")
inject("a file generated by a custom command" src/shell/menu.cpp APPEND "#include \"ui_assets_data.cpp\""
       "src/shell/menu.cpp (floor shell) includes ui_assets_data.cpp" "floor app)")
inject("an unlisted subfolder" src/pdf/extra/deeper/thing.h WRITE "#pragma once"
       "src/pdf/extra/: this folder has no floor" "src/pdf/extra/deeper/: this folder has no floor")
inject("an upward link" src/store/CMakeLists.txt APPEND "target_link_libraries(kestrin_store PUBLIC\n  kestrin_common\n  kestrin_jobs)"
       "src/store/CMakeLists.txt: kestrin_store (floor kestrin_store) links kestrin_jobs (floor kestrin_jobs")
inject("an upward link in a generator expression" src/vesk_providers/CMakeLists.txt APPEND
       "target_link_libraries(vesk_providers PRIVATE $<LINK_ONLY:managed_vesk>)"
       "vesk_providers (floor vesk_providers) links managed_vesk (floor managed_vesk")
inject("interface: upward import" ui/src/lib/format.ts APPEND "import { useAppStore } from \"../store/app-store\""
       "ui/src/lib/format.ts (floor lib) imports ../store/app-store" "floor store)")
inject("interface: re-export over lines" ui/src/store/persist.ts APPEND "export {\n  App,\n} from \"../shell/App\""
       "ui/src/store/persist.ts (floor store) imports ../shell/App" "floor shell)")
inject("interface: dynamic import, sideways" ui/src/settings/about-logic.ts APPEND
       "export const later = () => import(\"../workspace/workspace-logic\")"
       "ui/src/settings/about-logic.ts (floor settings) imports ../workspace/workspace-logic" "floor workspace)")
inject("interface: import of a folder" ui/src/components/icons.tsx APPEND "import \"../onboarding\""
       "ui/src/components/icons.tsx (floor components) imports ../onboarding" "floor onboarding)")
inject("interface: path alias" ui/src/workspace/reader/alias.ts WRITE "import { App } from \"@/shell/App\"\nexport { App }"
       "ui/src/workspace/reader/alias.ts (floor workspace) imports @/shell/App" "floor shell)")
inject("interface: unlisted subfolder" ui/src/settings/panels/x.ts WRITE "export {}"
       "ui/src/settings/panels/: this folder has no floor")

file(REMOVE_RECURSE "${SCRATCH}")
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} injected reach(es) not caught as they should be")
endif()
