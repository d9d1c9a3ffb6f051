# Fails when a file reaches up a floor: a C++ include or a CMake link below src/,
# or an import of the web interface below ui/src/.
#
# Every folder at any depth below src/ (and below ui/src/) is listed in its table
# with its floor; a folder missing from the table fails, and so does a table row
# whose folder is gone, so each new folder is placed deliberately and a subfolder
# never inherits a floor silently. All targets see the whole src/ tree on their
# include path, and the bundler resolves any relative path, so neither the
# compiler nor the bundler would catch a lower floor reaching up: this check does.
#
# What it reads:
# - C++: every source kind below src/ (.h .hpp .cpp .c .inc .in), its quoted and
#   angle-bracket includes, a quoted or relative ("../") include resolved against
#   the including file's folder first, as the compiler does. A header that is not
#   in src/ but generated (configured from a `<name>.in` below src/, or the output
#   of a configure_file or add_custom_command of a src/ CMakeLists) belongs to the
#   floor of the folder that generates it. Other headers are not ours.
# - CMake: the `target_link_libraries` of every src/ CMakeLists; a target belongs
#   to the floor of the folder whose CMakeLists defines it, and may link only its
#   own floor and the floors it may include. The table below is the only place
#   that says which floor stands on which.
# - The interface: `import … from`, `import(…)`, `import "…"` and `export … from`
#   of every .ts/.tsx/.js/.jsx/.mjs file below ui/src/ (and the `@import "…"` of
#   its stylesheets), for relative paths and the
#   path aliases of ui/tsconfig.json (`compilerOptions.paths`); packages are not
#   ours.
#
# Run as: cmake [-DKESTRIN_SRC=<src folder>] [-DKESTRIN_UI=<ui folder>] -P check_floors.cmake

cmake_policy(VERSION 3.25)

# ---- the back end: folder -> floor, ground up --------------------------------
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
  kestrin_jobs/formats      kestrin_jobs
  app                       app
  app/ui                    app
)

# floor -> the floors below it that it may include and link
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

# ---- the interface: folder below ui/src (. is the folder itself) -> floor ----
set(ui_folders
  lib                       lib
  store                     store
  components                components
  settings                  settings
  workspace                 workspace
  workspace/pdf             workspace
  workspace/reader          workspace
  onboarding                onboarding
  preview                   preview
  shell                     shell
  .                         main
)

# The calls to the back end, the record types and the window's platform
# functions are the ground; the store stands on them; the shared components
# on both; the views above; the shell puts the views together; main.tsx and
# index.css start it all.
set(ui_may_lib)
set(ui_may_store lib)
set(ui_may_components lib store)
set(ui_may_settings lib store components)
set(ui_may_workspace lib store components)
set(ui_may_onboarding lib store components settings)
set(ui_may_preview lib store components workspace)
set(ui_may_shell lib store components settings workspace onboarding preview)
set(ui_may_main lib store components settings workspace onboarding preview shell)

if(NOT KESTRIN_SRC AND NOT KESTRIN_UI)
  message(FATAL_ERROR "set KESTRIN_SRC to the src folder and/or KESTRIN_UI to the ui folder")
endif()

set(faults 0)
macro(fault text)
  message(SEND_ERROR "${text}")
  math(EXPR faults "${faults} + 1")
endmacro()

# Reads a `folder floor` table into variables `<prefix><folder>` and checks that
# it names exactly the folders below `root`.
function(read_table prefix table root shown)
  set(listed)
  list(LENGTH table count)
  math(EXPR last "${count} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET table ${i} folder)
    list(GET table ${j} floor)
    set(${prefix}${folder} "${floor}" PARENT_SCOPE)
    list(APPEND listed "${folder}")
    if(NOT IS_DIRECTORY "${root}/${folder}")
      message(SEND_ERROR "${shown}${folder}/: listed in the floor table but not a folder; remove its row from tests/floors/check_floors.cmake")
      math(EXPR faults "${faults} + 1")
    endif()
  endforeach()
  file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE "${root}" "${root}/*")
  foreach(entry ${entries})
    if(IS_DIRECTORY "${root}/${entry}" AND NOT entry IN_LIST listed)
      message(SEND_ERROR "${shown}${entry}/: this folder has no floor; place it in the floor table of tests/floors/check_floors.cmake")
      math(EXPR faults "${faults} + 1")
    endif()
  endforeach()
  set(faults ${faults} PARENT_SCOPE)
endfunction()

# The folder of a path relative to a root, "." for the root itself.
function(folder_of path out)
  get_filename_component(folder "${path}" DIRECTORY)
  if(folder STREQUAL "")
    set(folder ".")
  endif()
  set(${out} "${folder}" PARENT_SCOPE)
endfunction()

# `path` made relative to `root` in `out`, or "" when it lies outside it.
function(inside root path out)
  cmake_path(NORMAL_PATH path)
  cmake_path(IS_PREFIX root "${path}" NORMALIZE is_inside)
  if(is_inside)
    cmake_path(RELATIVE_PATH path BASE_DIRECTORY "${root}" OUTPUT_VARIABLE relative)
    if(relative STREQUAL "")
      set(relative ".")
    endif()
    set(${out} "${relative}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# ---- the back end ------------------------------------------------------------
if(KESTRIN_SRC)
  get_filename_component(KESTRIN_SRC "${KESTRIN_SRC}" ABSOLUTE)
  read_table(floor_of_ "${folders}" "${KESTRIN_SRC}" "src/")

  # Generated files: the name configured from each `<name>.in`, and each output
  # of a configure_file or add_custom_command, with the floor of the folder whose
  # CMakeLists makes it. An output is matched by its path after the leading
  # variable (`${KESTRIN_GENERATED_DIR}/managed_pdf2zh/worker_script.cpp` is
  # included as "managed_pdf2zh/worker_script.cpp").
  set(generated_names)
  file(GLOB_RECURSE templates RELATIVE "${KESTRIN_SRC}" "${KESTRIN_SRC}/*.in")
  foreach(template ${templates})
    folder_of("${template}" folder)
    string(REGEX REPLACE "\\.in$" "" name "${template}")
    list(APPEND generated_names "${name}")
    set("generated_floor_${name}" "${floor_of_${folder}}")
  endforeach()

  file(GLOB_RECURSE cmake_lists RELATIVE "${KESTRIN_SRC}" "${KESTRIN_SRC}/*CMakeLists.txt")
  set(our_targets)
  foreach(cmake_list ${cmake_lists})
    folder_of("${cmake_list}" folder)
    file(READ "${KESTRIN_SRC}/${cmake_list}" text)
    string(REGEX REPLACE "#[^\n]*" "" text "${text}")
    set("text_of_${cmake_list}" "${text}")
    # Targets defined here.
    string(REGEX MATCHALL "add_(library|executable)[ \t\r\n]*\\([ \t\r\n]*[A-Za-z0-9_.+-]+" defined "${text}")
    foreach(definition ${defined})
      string(REGEX REPLACE ".*\\([ \t\r\n]*" "" target "${definition}")
      list(APPEND our_targets "${target}")
      set("target_floor_${target}" "${floor_of_${folder}}")
      set("target_home_${target}" "src/${cmake_list}")
    endforeach()
    # Files generated here.
    string(REGEX MATCHALL "set[ \t\r\n]*\\([ \t\r\n]*[A-Za-z0-9_]+[ \t\r\n]+[^ \t\r\n)]+" settings "${text}")
    foreach(setting ${settings})
      string(REGEX REPLACE "set[ \t\r\n]*\\([ \t\r\n]*([A-Za-z0-9_]+)[ \t\r\n]+([^ \t\r\n)]+)" "\\1;\\2" pair "${setting}")
      list(GET pair 0 variable)
      list(GET pair 1 value)
      set("value_${variable}" "${value}")
    endforeach()
    string(REGEX MATCHALL "configure_file[ \t\r\n]*\\([^)]*\\)" configured "${text}")
    string(REGEX MATCHALL "add_custom_command[ \t\r\n]*\\([ \t\r\n]*OUTPUT[^)]*\\)" commands "${text}")
    set(outputs)
    foreach(call ${configured})
      string(REGEX REPLACE "configure_file[ \t\r\n]*\\([ \t\r\n]*[^ \t\r\n]+[ \t\r\n]+([^ \t\r\n)]+).*" "\\1" output "${call}")
      list(APPEND outputs "${output}")
    endforeach()
    foreach(call ${commands})
      string(REGEX REPLACE "add_custom_command[ \t\r\n]*\\([ \t\r\n]*OUTPUT[ \t\r\n]+" "" rest "${call}")
      string(REGEX REPLACE "[ \t\r\n]+(COMMAND|DEPENDS|BYPRODUCTS|COMMENT|WORKING_DIRECTORY|MAIN_DEPENDENCY|VERBATIM).*" "" rest "${rest}")
      string(REGEX REPLACE "[ \t\r\n]+" ";" rest "${rest}")
      list(APPEND outputs ${rest})
    endforeach()
    foreach(output ${outputs})
      # A whole-variable output takes the value set in the same CMakeLists.
      if(output MATCHES "^\\$\\{([A-Za-z0-9_]+)\\}$")
        if(DEFINED "value_${CMAKE_MATCH_1}")
          set(output "${value_${CMAKE_MATCH_1}}")
        endif()
      endif()
      string(REGEX REPLACE "^\\$\\{[A-Za-z0-9_]+\\}/" "" name "${output}")
      list(APPEND generated_names "${name}")
      set("generated_floor_${name}" "${floor_of_${folder}}")
    endforeach()
  endforeach()

  # The floor of an included path, or "" when it is not one of ours.
  function(floor_of_header header including_folder quoted out)
    set(${out} "" PARENT_SCOPE)
    set(candidates)
    if(quoted)
      list(APPEND candidates "${KESTRIN_SRC}/${including_folder}/${header}")
    endif()
    list(APPEND candidates "${KESTRIN_SRC}/${header}")
    foreach(candidate ${candidates})
      if(EXISTS "${candidate}" AND NOT IS_DIRECTORY "${candidate}")
        inside("${KESTRIN_SRC}" "${candidate}" relative)
        if(NOT relative STREQUAL "")
          folder_of("${relative}" folder)
          set(${out} "${floor_of_${folder}}" PARENT_SCOPE)
          set(resolved "src/${relative}" PARENT_SCOPE)
          return()
        endif()
      endif()
    endforeach()
    # Generated: matched by the included path, or by the path below the
    # including folder for a quoted include.
    set(names "${header}")
    if(quoted)
      set(local "${including_folder}/${header}")
      cmake_path(NORMAL_PATH local)
      list(APPEND names "${local}")
    endif()
    foreach(name ${names})
      foreach(generated ${generated_names})
        string(LENGTH "${name}" name_length)
        string(LENGTH "/${generated}" tail_length)
        set(tail "")
        if(name_length GREATER tail_length)
          math(EXPR start "${name_length} - ${tail_length}")
          string(SUBSTRING "${name}" ${start} -1 tail)
        endif()
        if(generated STREQUAL name OR tail STREQUAL "/${generated}")
          set(${out} "${generated_floor_${generated}}" PARENT_SCOPE)
          set(resolved "generated ${generated}" PARENT_SCOPE)
          return()
        endif()
      endforeach()
    endforeach()
  endfunction()

  file(GLOB_RECURSE sources RELATIVE "${KESTRIN_SRC}"
       "${KESTRIN_SRC}/*.h" "${KESTRIN_SRC}/*.hpp" "${KESTRIN_SRC}/*.cpp" "${KESTRIN_SRC}/*.c"
       "${KESTRIN_SRC}/*.inc" "${KESTRIN_SRC}/*.in")
  foreach(source ${sources})
    folder_of("${source}" folder)
    set(from "${floor_of_${folder}}")
    if(from STREQUAL "")
      continue()  # its folder is reported above
    endif()
    file(STRINGS "${KESTRIN_SRC}/${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(line ${includes})
      if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\"")
        set(quoted TRUE)
      elseif(line MATCHES "^[ \t]*#[ \t]*include[ \t]*<([^>]*)>")
        set(quoted FALSE)
      else()
        continue()
      endif()
      set(header "${CMAKE_MATCH_1}")
      set(resolved "")
      floor_of_header("${header}" "${folder}" ${quoted} to)
      if(to STREQUAL "" OR to STREQUAL from OR to IN_LIST may_${from})
        continue()
      endif()
      fault("src/${source} (floor ${from}) includes ${header} (${resolved}, floor ${to})")
    endforeach()
  endforeach()

  # Links: each target of ours links only its own floor and the floors below it.
  foreach(cmake_list ${cmake_lists})
    string(REGEX MATCHALL "target_link_libraries[ \t\r\n]*\\([^)]*\\)" calls "${text_of_${cmake_list}}")
    foreach(call ${calls})
      string(REGEX REPLACE "^target_link_libraries[ \t\r\n]*\\(" "" call "${call}")
      string(REGEX REPLACE "[ \t\r\n$<>:,)]+" ";" words "${call}")
      list(FILTER words EXCLUDE REGEX "^$")
      list(POP_FRONT words target)
      if(NOT target IN_LIST our_targets)
        continue()
      endif()
      set(from "${target_floor_${target}}")
      foreach(word ${words})
        if(NOT word IN_LIST our_targets)
          continue()
        endif()
        set(to "${target_floor_${word}}")
        if(to STREQUAL from OR to IN_LIST may_${from})
          continue()
        endif()
        fault("src/${cmake_list}: ${target} (floor ${from}) links ${word} (floor ${to}, defined in ${target_home_${word}})")
      endforeach()
    endforeach()
  endforeach()
endif()

# ---- the interface -------------------------------------------------------------
if(KESTRIN_UI)
  get_filename_component(KESTRIN_UI "${KESTRIN_UI}" ABSOLUTE)
  set(ui_src "${KESTRIN_UI}/src")
  read_table(ui_floor_of_ "${ui_folders}" "${ui_src}" "ui/src/")

  # Path aliases: "@/*": ["src/*"] in ui/tsconfig.json.
  set(aliases)
  if(EXISTS "${KESTRIN_UI}/tsconfig.json")
    file(READ "${KESTRIN_UI}/tsconfig.json" tsconfig)
    string(JSON paths ERROR_VARIABLE no_paths GET "${tsconfig}" compilerOptions paths)
    string(JSON base ERROR_VARIABLE no_base GET "${tsconfig}" compilerOptions baseUrl)
    if(no_base)
      set(base ".")
    endif()
    if(NOT no_paths)
      string(JSON count LENGTH "${paths}")
      if(count GREATER 0)
        math(EXPR last "${count} - 1")
        foreach(i RANGE ${last})
          string(JSON pattern MEMBER "${paths}" ${i})
          string(JSON target GET "${paths}" "${pattern}" 0)
          string(REGEX REPLACE "\\*$" "" pattern "${pattern}")
          string(REGEX REPLACE "\\*$" "" target "${target}")
          list(APPEND aliases "${pattern}")
          set("alias_${pattern}" "${KESTRIN_UI}/${base}/${target}")
        endforeach()
      endif()
    endif()
  endif()

  file(GLOB_RECURSE ui_sources RELATIVE "${ui_src}"
       "${ui_src}/*.ts" "${ui_src}/*.tsx" "${ui_src}/*.js" "${ui_src}/*.jsx" "${ui_src}/*.mjs"
       "${ui_src}/*.css")
  set(q "[\"']")
  set(nq "[^\"']")
  set(space "[ \t\r\n]")
  foreach(source ${ui_sources})
    folder_of("${source}" folder)
    set(from "${ui_floor_of_${folder}}")
    if(from STREQUAL "")
      continue()  # its folder is reported above
    endif()
    file(READ "${ui_src}/${source}" text)
    string(REGEX MATCHALL "(from${space}*|import${space}*\\(${space}*|import${space}+)${q}${nq}+${q}" found "${text}")
    foreach(match ${found})
      string(REGEX REPLACE ".*${q}(${nq}+)${q}$" "\\1" specifier "${match}")
      set(target "")
      if(specifier MATCHES "^\\.\\.?(/|$)")
        set(target "${ui_src}/${folder}/${specifier}")
      else()
        foreach(alias ${aliases})
          string(LENGTH "${alias}" length)
          string(SUBSTRING "${specifier}" 0 ${length} head)
          if(length GREATER 0 AND head STREQUAL alias)
            string(SUBSTRING "${specifier}" ${length} -1 tail)
            set(target "${alias_${alias}}${tail}")
            break()
          endif()
        endforeach()
      endif()
      if(target STREQUAL "")
        continue()  # a package
      endif()
      inside("${ui_src}" "${target}" relative)
      if(relative STREQUAL "")
        continue()  # outside the interface's sources
      endif()
      if(IS_DIRECTORY "${ui_src}/${relative}")
        set(to_folder "${relative}")
      else()
        folder_of("${relative}" to_folder)
      endif()
      set(to "${ui_floor_of_${to_folder}}")
      if(to STREQUAL "" OR to STREQUAL from OR to IN_LIST ui_may_${from})
        continue()
      endif()
      fault("ui/src/${source} (floor ${from}) imports ${specifier} (ui/src/${relative}, floor ${to})")
    endforeach()
  endforeach()
endif()

if(faults GREATER 0)
  message(FATAL_ERROR "${faults} include(s), link(s) or import(s) cross the floors")
endif()
