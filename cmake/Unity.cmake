# Unity batches: each of our targets compiles its C++ sources CRV_UNITY_BATCH_SIZE at a time,
# through generated files that include them. Most of each file's compile time goes to the same
# headers (Asio, Beast, GoogleTest, GStreamer), which a batch reads once. File-local names must
# therefore be unique within a target.
# A batch names its files by their path relative to the batch itself, so its text, and with it
# the compiler cache's key, is the same in every checkout: the build folder lies inside the
# checkout, and CI clones afresh into new folders. (CMake's own unity files name their sources by
# absolute paths, which no other checkout shares.)
set(CRV_UNITY_BATCH_SIZE 16 CACHE STRING "C++ files compiled together per unity batch (below 2: none)")

# Writes FILE only when CONTENT differs from what it holds, so that an unchanged batch is not
# compiled again.
function(crv_write_if_changed file content)
  if(EXISTS ${file})
    file(READ ${file} old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE ${file} "${content}")
endfunction()

function(crv_unity_batches target)
  get_target_property(type ${target} TYPE)
  if(CRV_UNITY_BATCH_SIZE LESS 2 OR NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$")
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(out_dir ${binary_dir}/unity/${target})
  # Sources generated in the build folder are compiled on their own.
  set(members)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
    cmake_path(IS_PREFIX CMAKE_SOURCE_DIR ${path} NORMALIZE inside)
    if(path MATCHES "\\.cpp$" AND inside)
      list(APPEND members ${path})
    endif()
  endforeach()
  list(LENGTH members count)
  if(count LESS 2)
    return()
  endif()
  # Batch n holds members n * size to n * size + size - 1, in the target's order.
  set(batches)
  set(index 0)
  foreach(path IN LISTS members)
    math(EXPR n "${index} / ${CRV_UNITY_BATCH_SIZE}")
    file(RELATIVE_PATH relative ${out_dir} ${path})
    string(APPEND text_${n} "#include \"${relative}\"\n")
    math(EXPR index "${index} + 1")
  endforeach()
  math(EXPR last "(${count} - 1) / ${CRV_UNITY_BATCH_SIZE}")
  foreach(n RANGE ${last})
    crv_write_if_changed(${out_dir}/batch_${n}.cpp "${text_${n}}")
    list(APPEND batches ${out_dir}/batch_${n}.cpp)
  endforeach()
  set_source_files_properties(${members} TARGET_DIRECTORY ${target}
    PROPERTIES HEADER_FILE_ONLY ON)
  target_sources(${target} PRIVATE ${batches})
endfunction()

# Batches the targets of DIR and of the folders below it that belong to this project.
function(crv_unity_batches_below dir)
  cmake_path(IS_PREFIX CMAKE_SOURCE_DIR ${dir} NORMALIZE inside)
  if(NOT inside)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    crv_unity_batches(${target})
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    crv_unity_batches_below(${subdir})
  endforeach()
endfunction()
