# The Debian package, made by CPack from the install rules of QuilletInstall.cmake (component
# "quillet" only): `scripts/package` builds it. The libraries it needs at run time are found by
# dpkg-shlibdeps from the executable itself.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "quillet")
set(CPACK_PACKAGE_VERSION "${QUILLET_APP_VERSION}")
set(CPACK_PACKAGE_VENDOR "Quillet developers")
set(CPACK_PACKAGE_CONTACT "Quillet developers <quillet@brannoc.dev>")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};quillet;quillet;/")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "offline dictation into any application")
# The summary comes first by itself; CPack indents these lines and marks the empty one.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Press a hotkey, speak, press it again: the recording is transcribed on this
computer and the text is pasted into the application that has the focus, with
the clipboard put back as it was. Nothing said leaves the machine.

Quillet lives in the tray with a small widget; a local language model can tidy
the transcript, and a history keeps past dictations with their recordings. The
same program drives the running app from the command line.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Downloads of the speech models; opening links and folders; a sound server to record from.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "curl | wget")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, pulseaudio | pipewire-pulse")
set(CPACK_DEBIAN_COMPRESSION_TYPE "xz")
include(CPack)
