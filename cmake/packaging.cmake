# Installation and the Debian package.
#
#   cmake --build build --target package    -> build/parley_VERSION_ARCH.deb
#   DESTDIR=/tmp/stage cmake --install build -> the same tree, unpacked
#
# The layout is the one a Debian system expects: the server in /usr/bin,
# the page files in /usr/share/parley, the configuration (a conffile) in
# /etc/parley and the systemd unit in /lib/systemd/system. The packaged
# configuration names these absolute paths, so the prefix is /usr.
#
# Also registers the test of the package (and of its unit) and the test of
# the server behind the example nginx configuration.

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Installation prefix" FORCE)
endif()

set(PARLEY_DEBIAN_DIR ${CMAKE_CURRENT_SOURCE_DIR}/deploy/debian)

# The version is the one of the newest entry of the Debian changelog.
file(STRINGS ${PARLEY_DEBIAN_DIR}/changelog PARLEY_CHANGELOG_HEAD LIMIT_COUNT 1)
if(NOT PARLEY_CHANGELOG_HEAD MATCHES "^parley \\(([^)]+)\\)")
  message(FATAL_ERROR "deploy/debian/changelog: no version in its first line")
endif()
set(PARLEY_VERSION ${CMAKE_MATCH_1})
# `parley --version` prints it.
target_compile_definitions(parley PRIVATE PARLEY_VERSION="${PARLEY_VERSION}")

# The Release build, which makes the package, takes Debian's build flags
# with every hardening feature (dpkg-buildflags with hardening=+all): the
# stack protector, fortified C library calls, and a read-only relocation
# table bound at start (-z relro -z now). The optimisation level and debug
# information stay the build type's own. A sanitizer or fuzz build keeps
# its flags; -DPARLEY_DEBIAN_BUILD_FLAGS=OFF leaves them out (to compare
# with a build made before they were taken, say).
option(PARLEY_DEBIAN_BUILD_FLAGS "Release: Debian's hardening build flags" ON)
find_program(PARLEY_DPKG_BUILDFLAGS dpkg-buildflags)
if(PARLEY_DEBIAN_BUILD_FLAGS AND PARLEY_DPKG_BUILDFLAGS AND
   CMAKE_BUILD_TYPE STREQUAL "Release" AND
   PARLEY_SANITIZE STREQUAL "" AND NOT PARLEY_BUILD_FUZZ)
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
              ${PARLEY_DPKG_BUILDFLAGS} --get ${kind}
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE flags_status)
    if(NOT flags_status EQUAL 0)
      message(FATAL_ERROR "dpkg-buildflags --get ${kind}: ${flags_status}")
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    list(FILTER flags EXCLUDE REGEX "^-(O[0-9s]?|g[0-9]?)$")
    set(PARLEY_DEB_${kind} ${flags})
  endforeach()
  message(STATUS "Debian build flags: ${PARLEY_DEB_CPPFLAGS} "
                 "${PARLEY_DEB_CXXFLAGS} ${PARLEY_DEB_LDFLAGS}")
  target_compile_options(parley_core PUBLIC ${PARLEY_DEB_CPPFLAGS}
                                            ${PARLEY_DEB_CXXFLAGS})
  target_compile_options(parley PRIVATE ${PARLEY_DEB_CPPFLAGS}
                                        ${PARLEY_DEB_CXXFLAGS})
  target_link_options(parley PRIVATE ${PARLEY_DEB_LDFLAGS})
endif()

# Debian wants the changelog and the manual page compressed with gzip -9n
# (no name or time in the header, so the package is reproducible).
find_program(PARLEY_GZIP gzip REQUIRED)
set(PARLEY_PACKAGE_DOCS ${CMAKE_CURRENT_BINARY_DIR}/package-docs)
file(MAKE_DIRECTORY ${PARLEY_PACKAGE_DOCS})
foreach(pair "changelog;changelog.gz" "parley.1;parley.1.gz")
  list(GET pair 0 source)
  list(GET pair 1 target)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${PARLEY_DEBIAN_DIR}/${source})
  execute_process(COMMAND ${PARLEY_GZIP} -9n -c ${PARLEY_DEBIAN_DIR}/${source}
                  OUTPUT_FILE ${PARLEY_PACKAGE_DOCS}/${target}
                  RESULT_VARIABLE gzip_status)
  if(NOT gzip_status EQUAL 0)
    message(FATAL_ERROR "gzip ${source}: ${gzip_status}")
  endif()
endforeach()

install(TARGETS parley RUNTIME DESTINATION bin)
install(FILES deploy/index.html deploy/root.js deploy/root.css
              deploy/messages.html
        DESTINATION share/parley)
install(FILES ${PARLEY_DEBIAN_DIR}/parley.json DESTINATION /etc/parley)
install(FILES ${PARLEY_DEBIAN_DIR}/parley.service
        DESTINATION /lib/systemd/system)
install(FILES ${PARLEY_DEBIAN_DIR}/copyright
              ${PARLEY_PACKAGE_DOCS}/changelog.gz
        DESTINATION share/doc/parley)
install(FILES deploy/nginx/parley.conf DESTINATION share/doc/parley/examples
        RENAME nginx-parley.conf)
install(FILES ${PARLEY_PACKAGE_DOCS}/parley.1.gz DESTINATION share/man/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME parley)
set(CPACK_PACKAGE_VERSION ${PARLEY_VERSION})
set(CPACK_PACKAGE_CONTACT "Parley developers <parley@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small chat server for web browsers")
# The summary is the synopsis line; CPack indents these lines and turns the
# empty one into the paragraph mark.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"Parley serves a chat page and a handful of JSON endpoints over HTTP from
one process. Users and messages live in one SQLite file, or in a PostgreSQL
database that several servers share; a client is known by its network
address, or behind a trusted reverse proxy by the address the proxy
forwards.

The package runs the server as a hardened systemd service on port 8080,
with its database in /var/lib/parley.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends is computed by dpkg-shlibdeps from the libraries the server links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS tzdata)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nginx, sqlite3")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PARLEY_DEBIAN_DIR}/conffiles ${PARLEY_DEBIAN_DIR}/postinst
    ${PARLEY_DEBIAN_DIR}/prerm ${PARLEY_DEBIAN_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)

# The package is made from the Release build: a sanitizer build would
# depend on the sanitizer runtimes.
if(PARLEY_BUILD_TESTS AND PARLEY_SANITIZE STREQUAL "" AND
   CMAKE_BUILD_TYPE STREQUAL "Release")
  add_test(NAME package_test
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/package/package_test.sh
                   ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(package_test PROPERTIES LABELS package TIMEOUT 600
                                               RESOURCE_LOCK parley_deb)
  # The package under a real systemd in systemd-nspawn (root only; the
  # bookworm tree is made once with debootstrap under build/nspawn).
  # Skipped, with one line, where the container cannot run.
  add_test(NAME nspawn_test
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/package/nspawn_test.sh
                   ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(nspawn_test PROPERTIES LABELS nspawn TIMEOUT 900
                                              SKIP_RETURN_CODE 77
                                              RESOURCE_LOCK parley_deb)
endif()

# nginx with deploy/nginx/parley.conf in front of the server, clients from
# 127.0.0.2 and 127.0.0.3, and the chat page in headless Chromium through it.
if(PARLEY_BUILD_TESTS)
  add_test(NAME proxy_test
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scripts/browser_test.sh
                   $<TARGET_FILE:parley> tests/browser/proxy.test.mjs)
  set_tests_properties(proxy_test PROPERTIES LABELS "proxy;browser" TIMEOUT 600
                                             RUN_SERIAL TRUE)
endif()
