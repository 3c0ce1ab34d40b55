# Installs the desktop program for Linux and describes its Debian package:
# `cpack -G DEB` in a build configured with CMAKE_INSTALL_PREFIX=/usr
# (scripts/package.sh) makes orvo-attendance_<version>_amd64.deb.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux" OR NOT TARGET orvo-attendance)
  return()
endif()
include(GNUInstallDirs)

set(ORVO_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging/linux)
# The program looks for its artwork in ../share/orvo-attendance/assets from
# its own folder when there is no assets/ beside it.
install(TARGETS orvo-attendance RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/assets/ DESTINATION ${CMAKE_INSTALL_DATADIR}/orvo-attendance/assets)
install(FILES ${ORVO_PACKAGING_DIR}/orvo-attendance.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# The attendance companion has to run from login on, not when someone thinks of it.
install(FILES ${ORVO_PACKAGING_DIR}/orvo-attendance-autostart.desktop
        DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/xdg/autostart RENAME orvo-attendance.desktop)

if(TARGET orvo-artwork)
  set(hicolor_dir ${CMAKE_BINARY_DIR}/hicolor)
  add_custom_command(OUTPUT ${hicolor_dir}/512x512/apps/orvo-attendance.png
                     COMMAND orvo-artwork --hicolor ${hicolor_dir}
                     DEPENDS orvo-artwork VERBATIM)
  add_custom_target(orvo_hicolor_icons ALL DEPENDS ${hicolor_dir}/512x512/apps/orvo-attendance.png)
  install(DIRECTORY ${hicolor_dir}/ DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
endif()

# Debian keeps the changelog and the manual pages compressed, without a time
# stamp in the gzip header so that two builds give the same package.
set(packaging_out ${CMAKE_BINARY_DIR}/packaging)
set(gzipped_files "")
foreach(name changelog orvo-attendance.1 orvo-shutdown.1)
  add_custom_command(OUTPUT ${packaging_out}/${name}.gz
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${packaging_out}
                     COMMAND sh -c "gzip -9nc '${ORVO_PACKAGING_DIR}/${name}' > '${packaging_out}/${name}.gz'"
                     DEPENDS ${ORVO_PACKAGING_DIR}/${name} VERBATIM)
  list(APPEND gzipped_files ${packaging_out}/${name}.gz)
endforeach()
add_custom_target(orvo_package_docs ALL DEPENDS ${gzipped_files})
install(FILES ${ORVO_PACKAGING_DIR}/copyright ${packaging_out}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/orvo-attendance)
install(FILES ${packaging_out}/orvo-attendance.1.gz ${packaging_out}/orvo-shutdown.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvo-attendance)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Orvo Attendance <support@orvo-attendance.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop companion of the Orvo Attendance portal")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Records every Leave and Back durably, shows a countdown of a Leave that\ncannot be closed and, only when the portal confirms the Leave, powers the\ncomputer off at its deadline. A Back cancels everything at once.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://portal.orvo-attendance.example")
# Library dependencies come from dpkg-shlibdeps; the rest are what the program
# needs at run time beyond its libraries: the keyring that keeps the device
# token, logind for the power-off, xdg-open for the approval page, and
# libcurl and libsecret, which the program opens at their first use rather
# than links (dpkg-shlibdeps cannot see them).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4, libsecret-1-0, gnome-keyring | keepassxc, systemd, xdg-utils, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-dejavu-core")
set(CPACK_STRIP_FILES ON)
# The autostart entry is the administrator's to change or remove.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${ORVO_PACKAGING_DIR}/conffiles)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
include(CPack)
