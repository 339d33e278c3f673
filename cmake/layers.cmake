cmake_minimum_required(VERSION 3.25)
# Fails when a file includes a header of a folder its layer may not use.
# Run as: cmake -DROOT=<source dir> -P cmake/layers.cmake
#
# Each row: a folder under src, "|", then the folders (comma-separated) it
# may include besides its own. The layers from the bottom: common; protocol;
# store; index, backup; query, import, dashboard and overview (one layer);
# api; client; cloud; cmd.
set(rows
  "common|"
  "protocol|common"
  "hub/store|protocol,common"
  "hub/index|hub/store,protocol,common"
  "hub/backup|hub/store,protocol,common"
  "hub/query|hub/import,hub/dashboard,hub/index,hub/store,protocol,common"
  "hub/import|hub/query,hub/dashboard,hub/index,hub/store,protocol,common"
  "hub/dashboard|hub/query,hub/import,hub/index,hub/store,protocol,common"
  "hub/overview|hub/query,hub/import,hub/dashboard,hub/index,hub/store,protocol,common"
  "hub/api|hub/overview,hub/query,hub/import,hub/dashboard,hub/backup,hub/index,hub/store,protocol,common"
  "client|protocol,common"
  "cloud|client,protocol,common"
  "cmd|hub/api,hub/overview,hub/query,hub/import,hub/dashboard,hub/backup,hub/index,hub/store,cloud,client,protocol,common"
)
set(known "")
set(failures "")
foreach(row IN LISTS rows)
  string(FIND "${row}" "|" bar)
  string(SUBSTRING "${row}" 0 ${bar} folder)
  list(APPEND known ${folder})
endforeach()
foreach(row IN LISTS rows)
  string(FIND "${row}" "|" bar)
  string(SUBSTRING "${row}" 0 ${bar} folder)
  math(EXPR after "${bar} + 1")
  string(SUBSTRING "${row}" ${after} -1 allowed)
  string(REPLACE "," ";" allowed "${allowed}")
  list(APPEND allowed ${folder})
  file(GLOB files ${ROOT}/src/${folder}/*.h ${ROOT}/src/${folder}/*.cc)
  foreach(file IN LISTS files)
    file(STRINGS ${file} includes REGEX "^#include \"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#include \"(.*)/[^/]*\".*$" "\\1" dir "${line}")
      if(dir IN_LIST allowed)
        continue()
      endif()
      if(NOT dir IN_LIST known)
        continue()  # not a folder of src
      endif()
      file(RELATIVE_PATH rel ${ROOT} ${file})
      list(APPEND failures "${rel}: ${line} (${folder} may not include ${dir})")
    endforeach()
  endforeach()
endforeach()
file(GLOB dirs LIST_DIRECTORIES true ${ROOT}/src/* ${ROOT}/src/hub/*)
foreach(dir IN LISTS dirs)
  if(IS_DIRECTORY ${dir})
    file(RELATIVE_PATH rel ${ROOT}/src ${dir})
    if(NOT rel IN_LIST known AND NOT rel STREQUAL "hub")
      list(APPEND failures "src/${rel}: a folder with no layer; add it to cmake/layers.cmake and CMakeLists.txt")
    endif()
  endif()
endforeach()
if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "Includes that break the layers:\n  ${text}")
endif()
