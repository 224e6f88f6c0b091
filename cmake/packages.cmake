# Packages made by CPack from what `cmake --install` puts under the prefix: a Debian package and a
# tarball of the same tree (cpack -G DEB, cpack -G TGZ in the build folder); for Windows,
# tools/package-windows makes the zip from a cross build's druvisk.exe, with this version.
set(CPACK_PACKAGE_NAME druvisk)
set(CPACK_PACKAGE_VENDOR "the druvisk authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "split sound archives into WAV or FLAC files, and pack them back")
# The long description, under the summary in Debian's control file.
set(CPACK_PACKAGE_DESCRIPTION
    "druvisk splits an archive of IFF FORM/AIFF records on a 2048-byte grid into
one WAV or FLAC file a record, PCM as it stands and 4-bit ADPCM (CD-ROM XA
sound groups) decoded to 16-bit PCM, the same on every machine. With --pack
it writes an archive from WAV and FLAC files again: over the archive they
came out of, every unchanged record comes back byte for byte.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(DRUVISK_MAINTAINER "druvisk authors <druvisk@example.org>"
    CACHE STRING "The Maintainer of the Debian package")
set(CPACK_PACKAGE_CONTACT "${DRUVISK_MAINTAINER}")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" package_system)
set(CPACK_PACKAGE_FILE_NAME druvisk-${PROJECT_VERSION}-${package_system})
# The tool stripped, its folders readable by all whatever the umask of the one who packs.
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
if(WIN32)
  # tools/package-windows makes the zip that is handed out; this one holds the install tree.
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR DEB TGZ)
  # The tree both packages are made from as Debian wants it: the manual page and the changelog
  # compressed (`cmake --install` keeps them plain), zsh's completion in vendor-completions.
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package-tree.cmake)
endif()

# Debian: druvisk_VERSION_ARCH.deb, its library dependencies (libFLAC, the C and C++ runtimes)
# read by dpkg-shlibdeps from what the tool links.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
