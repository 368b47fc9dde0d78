# The Debian package: the stripped program in /usr/lib/cgi-bin, the
# session-register-list command, their man pages, the tmpfiles.d entry and
# the init script that make /run/session at every boot (with systemd and
# without), the drop-ins for Debian's lighttpd and Apache, and the files
# Debian expects.  Built by scripts/package with
#   cmake -DSESSION_REGISTER_PACKAGE=ON -DCMAKE_INSTALL_PREFIX=/usr ... && cpack
# The version is the project's own.

find_program(GZIP_PROGRAM gzip REQUIRED)
set(package_dir "${PROJECT_SOURCE_DIR}/packaging")
set(man_dir "${PROJECT_SOURCE_DIR}/man")
set(staged "${CMAKE_CURRENT_BINARY_DIR}/packaging")
file(MAKE_DIRECTORY "${staged}")

# The man pages and the changelog, compressed as Debian keeps them,
# reproducibly (no name or time in the gzip header); the changelog is given
# the version first.
set(VERSION "${PROJECT_VERSION}")
set(compressed)
foreach(source "${man_dir}/session-register.8" "${man_dir}/session-register-list.1"
               "${package_dir}/changelog")
  get_filename_component(file "${source}" NAME)
  configure_file("${source}" "${staged}/${file}" @ONLY)
  add_custom_command(OUTPUT "${staged}/${file}.gz"
    COMMAND "${GZIP_PROGRAM}" -9nf -k "${staged}/${file}"
    DEPENDS "${staged}/${file}" VERBATIM)
  list(APPEND compressed "${staged}/${file}.gz")
endforeach()
add_custom_target(package_files ALL DEPENDS ${compressed})

install(FILES "${staged}/session-register.8.gz" DESTINATION share/man/man8)
install(FILES "${staged}/session-register-list.1.gz" DESTINATION share/man/man1)
# The init script and the tmpfiles.d entry are the boot component's
# (CMakeLists.txt), which the package holds too.
# Under systemd, tmpfiles.d makes the directory, and the init script is
# masked: a service of its name that is a link to /dev/null.
file(CREATE_LINK /dev/null "${staged}/session-register.service" SYMBOLIC)
install(FILES "${staged}/session-register.service" DESTINATION /lib/systemd/system)
install(FILES "${package_dir}/lighttpd.conf" DESTINATION /etc/lighttpd/conf-available
        RENAME 50-session-register.conf)
install(FILES "${PROJECT_SOURCE_DIR}/deploy/apache2-debian.conf"
        DESTINATION /etc/apache2/conf-available RENAME session-register.conf)
install(FILES "${package_dir}/copyright" "${staged}/changelog.gz"
        DESTINATION share/doc/session-register)
install(FILES "${package_dir}/lintian-overrides" DESTINATION share/lintian/overrides
        RENAME session-register)

# The preinst, with this release's copy of each conffile in place of its
# @NAME@ line: it puts that copy in place of any copy that an earlier release
# shipped, so that dpkg finds the file as the package has it and asks nothing
# (packaging/preinst.in).  The copies go in as they are, between the lines of
# a shell here-document that each must end before its closing line.
file(READ "${package_dir}/preinst.in" preinst)
foreach(copy "INIT_SCRIPT;${PROJECT_SOURCE_DIR}/deploy/session-register.init"
             "APACHE_DROP_IN;${PROJECT_SOURCE_DIR}/deploy/apache2-debian.conf"
             "LIGHTTPD_DROP_IN;${package_dir}/lighttpd.conf")
  list(GET copy 0 name)
  list(GET copy 1 source)
  file(READ "${source}" text)
  if(NOT text MATCHES "\n$" OR text MATCHES "(^|\n)END_OF_COPY\n")
    message(FATAL_ERROR "${source} must end with a line feed and hold no line END_OF_COPY, "
                        "for packaging/preinst.in to carry it")
  endif()
  string(REPLACE "@${name}@" "${text}" preinst "${preinst}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${source}")
endforeach()
# The postinst's session_directory(), which the preinst needs too: the lines
# from its comment to the mark after it.
file(READ "${package_dir}/postinst" postinst)
string(FIND "${postinst}" "# session_directory: " shared_begin)
string(FIND "${postinst}" "# (End of the lines the preinst shares.)" shared_end)
if(shared_begin EQUAL -1 OR shared_end LESS shared_begin)
  message(FATAL_ERROR "packaging/postinst lacks the session_directory() the preinst shares")
endif()
math(EXPR shared_length "${shared_end} - ${shared_begin}")
string(SUBSTRING "${postinst}" ${shared_begin} ${shared_length} shared)
string(REPLACE "@SESSION_DIRECTORY@\n" "${shared}" preinst "${preinst}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${package_dir}/preinst.in"
             "${package_dir}/postinst")
file(WRITE "${staged}/preinst" "${preinst}")

# Packages built twice from the same sources are the same to the byte:
# CPack stamps every file and member with SOURCE_DATE_EPOCH, which is the
# date of the release in the changelog unless the builder sets it; CPack
# owns every file by root and orders the archives itself.
file(STRINGS "${package_dir}/changelog" signature REGEX "^ -- ")
list(GET signature 0 signature) # The newest release's.
string(REGEX REPLACE "^ -- .*>  " "" release_date "${signature}")
execute_process(COMMAND date -u -d "${release_date}" +%s OUTPUT_VARIABLE release_epoch
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
configure_file("${package_dir}/cpack-options.cmake.in" "${staged}/cpack-options.cmake" @ONLY)
set(CPACK_PROJECT_CONFIG_FILE "${staged}/cpack-options.cmake")

# The package's architecture is the processor's Debian one
# (cmake/processors.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/processors.cmake)
session_register_processor(deb_triple deb_arch deb_qemu deb_musl)
if(NOT deb_arch)
  set(deb_arch "${CMAKE_SYSTEM_PROCESSOR}")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME session-register)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${deb_arch}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "session-register developers <session-register@example.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION httpd)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "lighttpd | apache2")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "CGI program that registers web sessions as record files")
# CPack puts the summary on the first line and indents the rest itself.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[A web server runs session-register once per HTTP request. From the query
string it creates or replaces a session record, a seven-line text file
named by the session ID in /run/session, answers with one plain-text line,
and sweeps out the records whose validity has passed on the uptime clock.
.
The package holds the statically linked program in /usr/lib/cgi-bin, the
session-register-list command that lists the live sessions or checks one,
a tmpfiles.d entry and an init script that create the session directory at
every boot, with systemd and without, and drop-ins for Debian's lighttpd
and Apache.]=])
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${staged}/preinst;${package_dir}/postinst;${package_dir}/postrm;${package_dir}/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
