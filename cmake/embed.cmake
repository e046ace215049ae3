# velk_embed_directory(TARGET DIR HEADER FUNCTION)
#
# Compiles every file under DIR (subdirectories included) into TARGET as data: a generated
# source defines FUNCTION, which returns the files as EmbeddedFile entries (declared in HEADER)
# named by their paths relative to DIR. The file list is globbed again at every build
# (CONFIGURE_DEPENDS) and each file is a dependency, so adding, removing or editing a file under
# DIR regenerates the source. The entries carry no modification times.
#
# The generator is a small program of this project (cmake/embed.cpp), so the build needs nothing
# beyond the compiler and CMake.

set(VELK_EMBED_SOURCE ${CMAKE_CURRENT_LIST_DIR}/embed.cpp)

function(velk_embed_directory target dir header function)
  if(NOT TARGET velk_embed)
    add_executable(velk_embed ${VELK_EMBED_SOURCE})
  endif()
  file(GLOB_RECURSE names CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE ${dir} ${dir}/*)
  list(SORT names)
  set(paths)
  foreach(name IN LISTS names)
    list(APPEND paths ${dir}/${name})
  endforeach()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_embedded.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND velk_embed ${out} ${header} ${function} ${dir} ${names}
    DEPENDS velk_embed ${paths}
    COMMENT "Embedding ${dir}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
