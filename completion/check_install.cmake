# Installs the build into PREFIX and checks that the files a user's shell and man look for are
# there: cmake -DBUILD_DIR=... -DPREFIX=... -P check_install.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
foreach(file IN ITEMS bin/imgbatch share/bash-completion/completions/imgbatch
                      share/zsh/vendor-completions/_imgbatch)
  if(NOT EXISTS "${PREFIX}/${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
file(GLOB man "${PREFIX}/share/man/man1/imgbatch.1*")
if(NOT man)
  message(FATAL_ERROR "not installed: the man page")
endif()
file(REMOVE_RECURSE "${PREFIX}")
