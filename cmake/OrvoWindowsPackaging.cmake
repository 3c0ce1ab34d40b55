# The Windows program: OrvoAttendance.exe with its icon and version resources,
# linked fully static (nothing beside the system's DLLs), and the zip a user
# unpacks: `cmake --build DIR --target windows-zip` (scripts/package-windows.sh)
# makes OrvoAttendance-<version>-windows-x64.zip in DIR.
if(NOT WIN32 OR NOT TARGET orvo-attendance)
  return()
endif()
enable_language(RC)

set(ORVO_WINDOWS_DIR ${PROJECT_SOURCE_DIR}/packaging/windows)
set(ORVO_WINDOWS_ICON ${PROJECT_SOURCE_DIR}/assets/orvo_attendance.ico)
set(windows_out ${CMAKE_BINARY_DIR}/windows)
configure_file(${ORVO_WINDOWS_DIR}/orvo_attendance.rc.in ${windows_out}/orvo_attendance.rc @ONLY)
target_sources(orvo-attendance PRIVATE ${windows_out}/orvo_attendance.rc)
set_property(SOURCE ${windows_out}/orvo_attendance.rc APPEND PROPERTY OBJECT_DEPENDS ${ORVO_WINDOWS_ICON})
# The compiler's own runtime (libstdc++, libgcc, winpthread) goes into the
# executable too; -static alone leaves the choice to each library's link line.
target_link_options(orvo-attendance PRIVATE -static -static-libgcc -static-libstdc++)

configure_file(${ORVO_WINDOWS_DIR}/README-Windows.txt ${windows_out}/README.txt @ONLY NEWLINE_STYLE CRLF)
file(GLOB_RECURSE asset_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/assets/*)
set(zip_name OrvoAttendance-${PROJECT_VERSION}-windows-x64)
set(zip_root ${windows_out}/${zip_name})
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/${zip_name}.zip
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${zip_root}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${zip_root}
  COMMAND ${CMAKE_STRIP} -o ${zip_root}/OrvoAttendance.exe $<TARGET_FILE:orvo-attendance>
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${PROJECT_SOURCE_DIR}/assets ${zip_root}/assets
  COMMAND ${CMAKE_COMMAND} -E copy ${windows_out}/README.txt ${zip_root}/README.txt
  COMMAND ${CMAKE_COMMAND} -E chdir ${windows_out} ${CMAKE_COMMAND} -E tar cf ${CMAKE_BINARY_DIR}/${zip_name}.zip
          --format=zip ${zip_name}
  DEPENDS orvo-attendance ${windows_out}/README.txt ${asset_files}
  VERBATIM)
add_custom_target(windows-zip DEPENDS ${CMAKE_BINARY_DIR}/${zip_name}.zip)

# A build that reads ORVO_SHUTDOWN_PROGRAM is one for the tests under Wine: it
# brings the stand-in the variable is there for (tools/orvo_shutdown for
# Windows, simulation only) and the window probe of those tests.
if(ORVO_ALLOW_SHUTDOWN_OVERRIDE)
  if(NOT TARGET orvo-shutdown)
    add_subdirectory(${PROJECT_SOURCE_DIR}/tools/orvo_shutdown ${PROJECT_BINARY_DIR}/tools/orvo_shutdown)
  endif()
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/windows/gui ${PROJECT_BINARY_DIR}/tests/windows/gui)
endif()
