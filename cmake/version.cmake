# The program's version, read by the product build and by the fuzz build so
# that both print the same `quarnet --version`.
set(QUARNET_VERSION 0.9.9)
# Appended to the version as it is printed (a build or release tag).
set(QUARNET_VERSION_SUFFIX "-22de7d0" CACHE STRING "Text appended to the version in --version and the start event")

# Writes <dir>/version.hpp from src/version.hpp.in and makes `target` see it.
function(quarnet_version_header target dir)
  set(QUARNET_VERSION_TEXT "${QUARNET_VERSION}${QUARNET_VERSION_SUFFIX}")
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../src/version.hpp.in ${dir}/version.hpp @ONLY)
  target_include_directories(${target} PUBLIC ${dir})
endfunction()
