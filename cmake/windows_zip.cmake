# The Windows release zip, tamso-<version>-windows-x86_64.zip in the build
# directory: every program cli/ builds, README.txt and LICENSE.txt, all in
# one folder of the zip's own name. Made anew at every build (it takes a
# fraction of a second), so that its time stamps follow the last commit;
# windows_zip.py keeps the bytes the same between builds of one commit.
find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND)
  message(STATUS "No Python 3: the Windows zip is not made")
  return()
endif()

# The programs: each executable target of cli/, whichever there are.
get_property(cli_targets DIRECTORY ${PROJECT_SOURCE_DIR}/cli PROPERTY BUILDSYSTEM_TARGETS)
set(TAMSO_WINDOWS_PROGRAMS "")
foreach(target IN LISTS cli_targets)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    list(APPEND TAMSO_WINDOWS_PROGRAMS ${target})
  endif()
endforeach()

set(zip_name tamso-${PROJECT_VERSION}-windows-x86_64)
set(program_files "")
foreach(target IN LISTS TAMSO_WINDOWS_PROGRAMS)
  list(APPEND program_files $<TARGET_FILE:${target}>)
endforeach()
add_custom_target(windows_zip ALL
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/windows_zip.py
    ${PROJECT_BINARY_DIR}/${zip_name}.zip ${zip_name} ${PROJECT_SOURCE_DIR}
    ${PROJECT_SOURCE_DIR}/README.md=README.txt ${PROJECT_SOURCE_DIR}/LICENSE=LICENSE.txt
    ${program_files}
  BYPRODUCTS ${PROJECT_BINARY_DIR}/${zip_name}.zip
  COMMENT "The Windows zip: ${zip_name}.zip"
  VERBATIM)
add_dependencies(windows_zip ${TAMSO_WINDOWS_PROGRAMS})
