# The version of a package that carries a firmware image: the program's version, then "+fw.",
# the release as the image's file name gives it (without the last extension, every number of it
# kept, in what a Debian version may hold), then "+" and the first 8 hex digits of its SHA-256.
# "release-2.3.rad" gives 1.4+fw.release.2.3+1a2b3c4d, so releases sort as their numbers do
# (2.3 < 2.3.1 < 2.4 < 2.10), and two images of the same name still differ.
#
# As a script: cmake -DIMAGE=FILE -DBASE=1.4 -P packageversion.cmake prints the version.
function(zidari_package_version image base out)
  get_filename_component(release "${image}" NAME_WLE)
  string(TOLOWER "${release}" release)
  string(REGEX REPLACE "[^a-z0-9.~]+" "." release "${release}")
  string(REGEX REPLACE "^[.]+|[.]+$" "" release "${release}")
  file(SHA256 "${image}" digest)
  string(SUBSTRING "${digest}" 0 8 digest)
  set(version "${base}+fw")
  if(release)
    set(version "${version}.${release}")
  endif()
  set(${out} "${version}+${digest}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  zidari_package_version("${IMAGE}" "${BASE}" version)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${version}")
endif()
