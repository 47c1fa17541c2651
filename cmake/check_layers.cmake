# Holds every include of the engine to its layer (layers.cmake):
#
#   cmake -DLODVEN_SRC=<src folder> -P cmake/check_layers.cmake
#
# The build runs it before compiling, and again whenever a file under src/,
# cmake/layers.cmake or this script changes; it fails, listing each offence,
# when a file under src/:
#   - includes a project header by a path ("../recommend/als.hpp",
#     "core/csr.hpp") instead of its bare name: a path finds the file from
#     any folder, past the include directories that keep the layers apart;
#   - includes a path that climbs out of its folder (<../core/csr.hpp>), or
#     names a project header, in angle brackets (<csr.hpp>,
#     <core/csr.hpp>): the compiler searches the including file's own folder
#     for neither form, but -I directories and a ".." from them reach every
#     layer all the same;
#   - includes a header of a layer that its own does not stand on ("csr.hpp"
#     of core/ in a file of base/). The include directories refuse that in
#     every .cpp; this check also covers a header that only other layers'
#     files include, where the compiler would search their directories.
# Other includes in angle brackets (the standard library, third-party
# libraries) are not the engine's and are left alone.
cmake_minimum_required(VERSION 3.20)
if(NOT LODVEN_SRC)
  message(FATAL_ERROR "check_layers.cmake: pass -DLODVEN_SRC=<the src folder>")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/layers.cmake)

# Which layer each header belongs to.
foreach(layer IN LISTS LODVEN_LAYERS)
  file(GLOB headers RELATIVE ${LODVEN_SRC}/${layer} ${LODVEN_SRC}/${layer}/*.hpp)
  foreach(h IN LISTS headers)
    set(layer_of_${h} ${layer})
  endforeach()
endforeach()

set(offences "")
file(GLOB folders RELATIVE ${LODVEN_SRC} ${LODVEN_SRC}/*)
foreach(folder IN LISTS folders)
  if(NOT IS_DIRECTORY ${LODVEN_SRC}/${folder})
    continue()
  endif()
  if(NOT folder IN_LIST LODVEN_LAYERS)
    string(APPEND offences "\n  src/${folder}/: a folder that is no layer (add it to cmake/layers.cmake)")
    continue()
  endif()
  lodven_layer_closure(allowed ${folder})
  file(GLOB_RECURSE files RELATIVE ${LODVEN_SRC} ${LODVEN_SRC}/${folder}/*.cpp ${LODVEN_SRC}/${folder}/*.hpp)
  foreach(file IN LISTS files)
    file(STRINGS ${LODVEN_SRC}/${file} angled REGEX "^[ \t]*#[ \t]*include[ \t]*<")
    foreach(line IN LISTS angled)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*<([^>]*)>.*$" "\\1" name "${line}")
      string(REGEX REPLACE "^.*[/\\\\]" "" base "${name}")
      if(name MATCHES "(^|[/\\\\])\\.\\.([/\\\\]|$)")
        string(APPEND offences "\n  src/${file}: #include <${name}>: a path that climbs out of its folder")
      elseif(DEFINED layer_of_${base})
        string(APPEND offences "\n  src/${file}: #include <${name}>: a project header is included in quotes by its "
               "bare name, never in angle brackets")
      endif()
    endforeach()
    file(STRINGS ${LODVEN_SRC}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" name "${line}")
      if(name MATCHES "[/\\\\]")
        string(APPEND offences "\n  src/${file}: #include \"${name}\": a project header is included by its bare "
               "name, never by a path")
      elseif(DEFINED layer_of_${name} AND NOT layer_of_${name} IN_LIST allowed)
        list(JOIN allowed ", " seen)
        string(APPEND offences "\n  src/${file}: #include \"${name}\": ${name} is in ${layer_of_${name}}/, "
               "and ${folder}/ sees ${seen} only")
      endif()
    endforeach()
  endforeach()
endforeach()

if(offences)
  message(FATAL_ERROR "includes against the layers (cmake/layers.cmake):${offences}")
endif()
