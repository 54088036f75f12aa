# One static library per source folder ("layer"). A layer's headers are
# reachable only through a view folder of its own that holds a link to its
# source folder, and a layer sees the views of the layers it links. So a
# folder can include another folder's headers only when its CMakeLists links
# that layer: an include that runs up the layers fails to build.
#
#   pellora_layer(<name> FOLDER <include prefix> SOURCES ... [PUBLIC layers/libs] [PRIVATE layers/libs])
#
# <include prefix> is how its headers are named in includes ("common",
# "server/query"); the library is pellora_<name>.
function(pellora_layer name)
  cmake_parse_arguments(LAYER "" "FOLDER" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  set(target pellora_${name})
  add_library(${target} STATIC ${LAYER_SOURCES})
  set(view ${PROJECT_BINARY_DIR}/layers/${name})
  set(link ${view}/${LAYER_FOLDER})
  get_filename_component(parent ${link} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT IS_SYMLINK ${link})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${link} SYMBOLIC)
  endif()
  target_include_directories(${target} PUBLIC ${view})
  target_compile_options(${target} PRIVATE ${PELLORA_WARNINGS})
  target_link_libraries(${target} PUBLIC ${LAYER_PUBLIC} PRIVATE ${LAYER_PRIVATE})
  set_property(GLOBAL APPEND PROPERTY PELLORA_LAYERS ${target})
endfunction()
