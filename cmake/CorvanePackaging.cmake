# Installation and the Debian packages (cpack -G DEB, from a Release build):
#   corvane           the program, corvane-pack, their manual pages, README, licence and changelog, the desktop
#                     entry and the MIME type that open game copies (*.corvane) with the program
#   corvane-emulator  the device emulator and its manual page
include(GNUInstallDirs)

set(_docdir "${CMAKE_INSTALL_DATADIR}/doc")
set(_mandir "${CMAKE_INSTALL_MANDIR}/man1")
set(_generated "${PROJECT_BINARY_DIR}/packaging")

install(TARGETS corvane corvane-pack RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
install(TARGETS corvane-emulator RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT emulator)

# Debian keeps manual pages and changelogs compressed (gzip -n: no name or time stamp, so builds repeat).
function(corvane_install_gzipped source destination name component)
    install(CODE "
        file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}\")
        execute_process(COMMAND gzip -9nc \"${source}\"
                        OUTPUT_FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/${name}\"
                        RESULT_VARIABLE status)
        if(status)
            message(FATAL_ERROR \"cannot compress ${source}\")
        endif()
        message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/${name}\")"
            COMPONENT ${component})
endfunction()

foreach(page corvane corvane-pack corvane-emulator)
    configure_file("${PROJECT_SOURCE_DIR}/doc/${page}.1" "${_generated}/${page}.1" @ONLY)
endforeach()
configure_file("${PROJECT_SOURCE_DIR}/packaging/changelog.in" "${_generated}/changelog" @ONLY)

corvane_install_gzipped("${_generated}/corvane.1" ${_mandir} corvane.1.gz program)
corvane_install_gzipped("${_generated}/corvane-pack.1" ${_mandir} corvane-pack.1.gz program)
corvane_install_gzipped("${_generated}/changelog" "${_docdir}/corvane" changelog.gz program)
install(FILES README.md DESTINATION "${_docdir}/corvane" COMPONENT program)
# A double click on a downloaded NAME.corvane opens it with the installed program (no executable bit needed).
install(FILES packaging/corvane.desktop DESTINATION "${CMAKE_INSTALL_DATADIR}/applications" COMPONENT program)
install(FILES packaging/corvane-mime.xml DESTINATION "${CMAKE_INSTALL_DATADIR}/mime/packages" RENAME corvane.xml
        COMPONENT program)
install(FILES packaging/copyright DESTINATION "${_docdir}/corvane" COMPONENT program)

corvane_install_gzipped("${_generated}/corvane-emulator.1" ${_mandir} corvane-emulator.1.gz emulator)
corvane_install_gzipped("${_generated}/changelog" "${_docdir}/corvane-emulator" changelog.gz emulator)
install(FILES packaging/copyright DESTINATION "${_docdir}/corvane-emulator" COMPONENT emulator)

# ---- cpack -G DEB ----
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VERSION "${CORVANE_VERSION}")
set(CPACK_PACKAGE_VENDOR "The Corvane developers")
set(CPACK_PACKAGE_CONTACT "The Corvane developers <corvane@users.noreply.github.com>")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_COMPONENTS_ALL program emulator)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
# Directories belong to root with 0755 whatever the umask of the build.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                                WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME corvane)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SECTION utils)
# What the libraries cannot tell: usbmuxd talks to the phone; the window's Chinese texts need the font and Qt's
# translations; the X11 platform plugin comes with libqt6gui6 (a library dependency anyway), Wayland's with
# qt6-wayland.
set(CPACK_DEBIAN_PROGRAM_PACKAGE_DEPENDS "usbmuxd, fonts-wqy-microhei, qt6-translations-l10n, libqt6gui6, qt6-wayland")
# Synopsis, then the long description (lines under 80 columns; "." an empty line).
set(CPACK_COMPONENT_PROGRAM_DESCRIPTION
    "install, back up and restore a game's save on an iPhone
Corvane is the program inside a game copy: one game's save package
appended to the program. Its window, or its command line without a
display, installs that save into the game's app container on an iOS
device plugged in by USB, backs up the device's current version of those
files to the device's media area, and restores that backup.
.
corvane-pack makes a game copy from the program, the game's
configuration, its icon and a save.")

set(CPACK_DEBIAN_EMULATOR_PACKAGE_NAME corvane-emulator)
set(CPACK_DEBIAN_EMULATOR_PACKAGE_SECTION devel)
set(CPACK_COMPONENT_EMULATOR_DESCRIPTION
    "emulated iPhone for trying corvane game copies
corvane-emulator plays usbmuxd and iOS devices behind it (lockdown,
pairing and trust, AFC, house_arrest, installation_proxy), backed by
folders on this machine, so that libimobiledevice clients and corvane
game copies run against it unchanged. Its control socket plugs devices
in and out, changes their trust and apps, and injects faults.")

include(CPack)
