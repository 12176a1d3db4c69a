# Installing and packaging for Debian. `cmake --install` puts the two programs, their manual pages,
# the udev rules and the documents in place; `cpack -G DEB` in the build directory makes the .deb.
# The manual pages and the udev rules are written at build time by tools/varkel-docgen from the
# programs' own declarations, so they cannot drift from them.
if(WIN32 OR CMAKE_CROSSCOMPILING OR NOT TARGET varkel-vkey)
  return()
endif()

include(GNUInstallDirs)
# Installing builds only what it installs (scripts/check_package.sh builds those targets), not
# the tests and benchmarks of the build directory.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

add_subdirectory(${PROJECT_SOURCE_DIR}/tools ${PROJECT_BINARY_DIR}/tools)

# Debian 12 packages keep their udev rules in /lib/udev/rules.d (debhelper's dh_installudev,
# systemd, libccid): files stay where dpkg knows them while / and /usr are being merged. A prefix
# other than /usr gets PREFIX/lib/udev/rules.d (/usr/local/lib/udev/rules.d is read by udev too).
# 70-: uaccess tags must be set before 73-seat-late.rules turns them into the seat user's access.
set(VARKEL_UDEV_RULES_NAME 70-varkel.rules)
set(VARKEL_DEBIAN_UDEV_RULES_DIR /lib/udev/rules.d)

set(docs_dir ${PROJECT_BINARY_DIR}/generated)
set(varkel_page ${docs_dir}/varkel.1)
set(vkey_page ${docs_dir}/varkel-vkey.1)
set(rules ${docs_dir}/${VARKEL_UDEV_RULES_NAME})
add_custom_command(
  OUTPUT ${varkel_page}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${docs_dir}
  COMMAND varkel-docgen varkel ${PROJECT_VERSION} ${VARKEL_DEBIAN_UDEV_RULES_DIR}/${VARKEL_UDEV_RULES_NAME} ${varkel_page}
  DEPENDS varkel-docgen
  VERBATIM)
add_custom_command(
  OUTPUT ${vkey_page}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${docs_dir}
  COMMAND varkel-docgen vkey ${PROJECT_VERSION} ${vkey_page}
  DEPENDS varkel-docgen
  VERBATIM)
add_custom_command(
  OUTPUT ${rules}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${docs_dir}
  COMMAND varkel-docgen udev ${rules}
  DEPENDS varkel-docgen
  VERBATIM)
# Debian's manual pages are compressed (gzip -9n: no name or time stamp in the file).
set(pages)
foreach(page ${varkel_page} ${vkey_page})
  add_custom_command(
    OUTPUT ${page}.gz
    COMMAND sh -c "gzip -9n -c \"$0\" > \"$1\"" ${page} ${page}.gz
    DEPENDS ${page}
    VERBATIM)
  list(APPEND pages ${page}.gz)
endforeach()
add_custom_target(varkel_docs ALL DEPENDS ${pages} ${rules})

install(TARGETS varkel varkel-vkey RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES README.md docs/architecture.md docs/vkey.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The rules' directory depends on the prefix the installation is made with (cpack installs with
# /usr), so it is chosen when installing. file(INSTALL) puts DESTDIR in front of it.
install(CODE "set(VARKEL_RULES ${rules})")
install(CODE [[
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(rules_dir "/lib/udev/rules.d")
  else()
    set(rules_dir "${CMAKE_INSTALL_PREFIX}/lib/udev/rules.d")
  endif()
  file(INSTALL DESTINATION "${rules_dir}" TYPE FILE FILES "${VARKEL_RULES}")
]])

# The pages render without a warning and hold what the programs' own help shows.
if(VARKEL_TESTS)
  set(check_pages ${PROJECT_SOURCE_DIR}/tests/docs/check_pages.sh)
  add_test(NAME ManPages.render COMMAND bash ${check_pages} render ${varkel_page} ${vkey_page})
  add_test(NAME ManPages.varkel COMMAND bash ${check_pages} varkel $<TARGET_FILE:varkel> ${varkel_page})
  add_test(NAME ManPages.vkey COMMAND bash ${check_pages} vkey $<TARGET_FILE:varkel-vkey> ${vkey_page})
endif()

# The package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME varkel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "varkel")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "manage the maker's USB security keys from an interactive shell")
# The summary is the Description's first line; this is the text under it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "varkel configures and manages the maker's USB security keys (FIDO2, PIV, OTP,
NDEF) over their HID and CCID interfaces. It reads one command line at a time
and answers each with one single-line record, so front-ends can drive it.

The package also holds varkel-vkey, a virtual key that varkel reaches through
the same seams as a real one, and udev rules that give the user logged in at
the seat access to the maker's keys.")
set(VARKEL_PACKAGE_MAINTAINER "varkel maintainers <maintainers@users.noreply.c-seed-609f2338.example>"
    CACHE STRING "The Maintainer field of the .deb")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VARKEL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_CONTACT "${VARKEL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Depends: the shared libraries the programs link, as dpkg-shlibdeps finds them. pcscd serves
# the keys' CCID interface; libedit2 gives the shell line editing (loaded when it is there).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pcscd, libedit2")
# `otp qr_scan` loads these when it first scans the screen or reads a picture.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libx11-6, libxext6, libzbar0, libpng16-16")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)

