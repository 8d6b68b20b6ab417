# Install rules, systemd units, man pages, bash completion and the Debian package (CPack).
#
# Without QL_SYSTEM_LAYOUT every destination lies under the prefix, so that
# `cmake --install build --prefix STAGE` fills a staging directory. With it (the package build)
# configuration, units and state go to the system's own places (/etc/quorlog,
# /lib/systemd/system); stage such a build with `DESTDIR=STAGE cmake --install build`.
include(GNUInstallDirs)

set(QL_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(QL_PACKAGING_OUT ${PROJECT_BINARY_DIR}/packaging)
# The file installed as /etc/quorlog/quorlog.toml and kept as a conffile: the example
# configuration with the installed system's directories, else a file of comments.
set(QL_CONFIG_EXAMPLE ${PROJECT_SOURCE_DIR}/config/quorlog.example.toml)
if(EXISTS ${QL_CONFIG_EXAMPLE})
  file(READ ${QL_CONFIG_EXAMPLE} QL_CONFIG_TEXT)
  string(REGEX REPLACE "\nhistories = \"[^\"]*\"" "\nhistories = \"/var/lib/quorlog/histories\""
                       QL_CONFIG_TEXT "${QL_CONFIG_TEXT}")
  string(REGEX REPLACE "\ndir = \"[^\"]*\"" "\ndir = \"/run/quorlog\"" QL_CONFIG_TEXT
                       "${QL_CONFIG_TEXT}")
  file(WRITE ${QL_PACKAGING_OUT}/quorlog.toml "${QL_CONFIG_TEXT}")
  set(QL_CONFFILE_DEFAULT ${QL_PACKAGING_OUT}/quorlog.toml)
else()
  set(QL_CONFFILE_DEFAULT ${QL_PACKAGING_DIR}/quorlog.toml)
endif()
# -DQL_CONFFILE=FILE installs another file instead.
if(NOT QL_CONFFILE)
  set(QL_CONFFILE ${QL_CONFFILE_DEFAULT})
endif()

if(QL_SYSTEM_LAYOUT)
  set(QL_INSTALL_CONFDIR /etc/quorlog)
  pkg_get_variable(QL_SYSTEMD_UNITDIR systemd systemdsystemunitdir)
  if(NOT QL_SYSTEMD_UNITDIR)
    set(QL_SYSTEMD_UNITDIR /lib/systemd/system)
  endif()
  set(QL_INSTALL_UNITDIR ${QL_SYSTEMD_UNITDIR})
else()
  set(QL_INSTALL_CONFDIR ${CMAKE_INSTALL_SYSCONFDIR}/quorlog)
  set(QL_INSTALL_UNITDIR lib/systemd/system)
endif()
# Where the units find the programs and their files on the installed system.
set(QL_UNIT_SBINDIR ${CMAKE_INSTALL_FULL_SBINDIR})
set(QL_UNIT_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
set(QL_UNIT_NODE_DIR /run/quorlog)
set(QL_UNIT_STATE_DIR /var/lib/quorlog)

# Daemons in sbin/ (section 8), clients in bin/ (section 1).
set(QL_DAEMONS zorvek brumel vxserver quorlog)
set(QL_CLIENTS qlquery vxpoint)
set(QL_UNITS zorvek brumel vxserver quorlog)
if(TARGET qlweb)
  list(APPEND QL_DAEMONS qlweb)
  list(APPEND QL_UNITS qlweb)
endif()
# qlforward needs a receiver first: its unit is installed, not wanted by the target nor enabled.
set(QL_OPTIONAL_UNITS "")
if(TARGET qlforward)
  list(APPEND QL_DAEMONS qlforward)
  list(APPEND QL_OPTIONAL_UNITS qlforward)
endif()
foreach(program IN LISTS QL_DAEMONS)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
  endif()
endforeach()
foreach(program IN LISTS QL_CLIENTS)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# The trend page that qlweb serves, with its chart library as npm installed it.
if(TARGET qlweb)
  set(QL_WEB_DIR ${CMAKE_INSTALL_DATADIR}/quorlog/web)
  install(FILES ${PROJECT_SOURCE_DIR}/web/index.html ${PROJECT_SOURCE_DIR}/web/app.js
                ${PROJECT_SOURCE_DIR}/web/app.css DESTINATION ${QL_WEB_DIR})
  install(FILES ${PROJECT_SOURCE_DIR}/web/node_modules/uplot/dist/uPlot.iife.min.js
                ${PROJECT_SOURCE_DIR}/web/node_modules/uplot/dist/uPlot.min.css
          DESTINATION ${QL_WEB_DIR}/node_modules/uplot/dist)
endif()

# qlnode, with the project version written into the installed copy.
set(QL_VERSION ${PROJECT_VERSION})
configure_file(${PROJECT_SOURCE_DIR}/tools/qlnode ${QL_PACKAGING_OUT}/qlnode @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
               WORLD_READ WORLD_EXECUTE)
install(PROGRAMS ${QL_PACKAGING_OUT}/qlnode DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${QL_CONFFILE} DESTINATION ${QL_INSTALL_CONFDIR} RENAME quorlog.toml)

# The units, with the target that starts them in order. What every service shares (user,
# directories, restart, hardening) is one file, written into each.
file(READ ${QL_PACKAGING_DIR}/systemd/common.in QL_UNIT_SERVICE_COMMON)
string(CONFIGURE "${QL_UNIT_SERVICE_COMMON}" QL_UNIT_SERVICE_COMMON @ONLY)
string(STRIP "${QL_UNIT_SERVICE_COMMON}" QL_UNIT_SERVICE_COMMON)
# qlweb's unit is written in every build and installed once the program is built.
foreach(unit zorvek brumel vxserver quorlog qlweb qlforward)
  configure_file(${QL_PACKAGING_DIR}/systemd/${unit}.service.in
                 ${QL_PACKAGING_OUT}/systemd/${unit}.service @ONLY)
endforeach()
set(QL_TARGET_WANTS "")
foreach(unit IN LISTS QL_UNITS)
  install(FILES ${QL_PACKAGING_OUT}/systemd/${unit}.service DESTINATION ${QL_INSTALL_UNITDIR})
  string(APPEND QL_TARGET_WANTS " ${unit}.service")
endforeach()
string(STRIP "${QL_TARGET_WANTS}" QL_TARGET_WANTS)
set(QL_OPTIONAL_UNIT_FILES "")
foreach(unit IN LISTS QL_OPTIONAL_UNITS)
  install(FILES ${QL_PACKAGING_OUT}/systemd/${unit}.service DESTINATION ${QL_INSTALL_UNITDIR})
  string(APPEND QL_OPTIONAL_UNIT_FILES " ${unit}.service")
endforeach()
string(STRIP "${QL_OPTIONAL_UNIT_FILES}" QL_OPTIONAL_UNIT_FILES)
configure_file(${QL_PACKAGING_DIR}/systemd/quorlog.target.in
               ${QL_PACKAGING_OUT}/systemd/quorlog.target @ONLY)
install(FILES ${QL_PACKAGING_OUT}/systemd/quorlog.target DESTINATION ${QL_INSTALL_UNITDIR})

# A staging install gets the state directories too; on a system the package's postinst and
# systemd's StateDirectory= make them, owned by the service user.
if(NOT QL_SYSTEM_LAYOUT)
  install(DIRECTORY DESTINATION ${CMAKE_INSTALL_LOCALSTATEDIR}/lib/quorlog/histories)
endif()

install(FILES ${QL_PACKAGING_DIR}/completions/qlquery ${QL_PACKAGING_DIR}/completions/vxpoint
              ${QL_PACKAGING_DIR}/completions/qlnode
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# The documents for the people who run it, compressed as Debian keeps them, with the changelog.
install(FILES ${QL_PACKAGING_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
find_program(QL_GZIP gzip REQUIRED)
set(QL_DOCS "")
foreach(doc README.md docs/OPERATIONS.md docs/CONFIG.md packaging/changelog)
  get_filename_component(name ${doc} NAME)
  set(out ${QL_PACKAGING_OUT}/doc/${name}.gz)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QL_PACKAGING_OUT}/doc
    COMMAND sh -c "${QL_GZIP} -9nc \"$1\" > \"$2\"" gzip ${PROJECT_SOURCE_DIR}/${doc} ${out}
    DEPENDS ${PROJECT_SOURCE_DIR}/${doc} VERBATIM)
  list(APPEND QL_DOCS ${out})
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_DOCDIR})
endforeach()
add_custom_target(ql_docs ALL DEPENDS ${QL_DOCS})
# The units are meant to be wanted by quorlog.target: the reason is given in the file.
install(FILES ${QL_PACKAGING_DIR}/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME quorlog)

# Man pages from each program's --help and --version, made at build time.
find_program(QL_HELP2MAN help2man)
set(QL_MAN_OUT ${QL_PACKAGING_OUT}/man)
set(QL_MAN_PAGES "")
# ql_man_page(NAME SECTION COMMAND DEPENDENCY SUMMARY): NAME.SECTION.gz from COMMAND --help.
function(ql_man_page name section command dependency summary)
  set(dir ${QL_MAN_OUT}/man${section})
  set(page ${dir}/${name}.${section}.gz)
  add_custom_command(
    OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${QL_HELP2MAN} --no-info --section=${section} --source=quorlog
            "--name=${summary}" --output=${dir}/${name}.${section} ${command}
    COMMAND ${QL_GZIP} -9nf ${dir}/${name}.${section}
    DEPENDS ${dependency} VERBATIM)
  set(QL_MAN_PAGES ${QL_MAN_PAGES} ${page} PARENT_SCOPE)
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()
if(QL_HELP2MAN AND QL_GZIP)
  set(summary_zorvek "the name server of a quorlog node")
  set(summary_brumel "the queue server of a quorlog node")
  set(summary_vxserver "the point server of one domain")
  set(summary_quorlog "the trend historian")
  set(summary_qlweb "the HTTP server of the historian")
  set(summary_qlforward "remote write of the history to a receiver, through a spool")
  set(summary_qlquery "query the historian: ranges, summaries, charts, maintenance")
  set(summary_vxpoint "read, create, write and watch points")
  foreach(program IN LISTS QL_DAEMONS)
    if(TARGET ${program})
      ql_man_page(${program} 8 $<TARGET_FILE:${program}> ${program} "${summary_${program}}")
    endif()
  endforeach()
  foreach(program IN LISTS QL_CLIENTS)
    if(TARGET ${program})
      ql_man_page(${program} 1 $<TARGET_FILE:${program}> ${program} "${summary_${program}}")
    endif()
  endforeach()
  ql_man_page(qlnode 1 ${QL_PACKAGING_OUT}/qlnode ${QL_PACKAGING_OUT}/qlnode
              "start, show and stop the programs of a node")
  add_custom_target(ql_man ALL DEPENDS ${QL_MAN_PAGES})
else()
  message(STATUS "help2man not found: no man pages (scripts/deps.sh installs it)")
endif()

# The Debian package: cpack -G DEB in a build configured with -DQL_SYSTEM_LAYOUT=ON
# -DCMAKE_INSTALL_PREFIX=/usr.
set(CPACK_PACKAGE_NAME quorlog)
set(CPACK_PACKAGE_VENDOR "the quorlog developers")
set(QL_PACKAGE_MAINTAINER "quorlog developers <quorlog@example.org>" CACHE STRING
    "Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${QL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "trend historian for process plants")
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
       "quorlog records the time history of a plant's process points, keeps the\n"
       "newest samples of each point in memory and older ones in per-point data\n"
       "files, and answers queries for a point's history over any time range.\n"
       "The package holds the historian and its name, queue and point servers as\n"
       "systemd services started by quorlog.target, and the command-line clients\n"
       "qlquery and vxpoint.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnuplot-nox")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(QL_MAINTAINER_UNITS "${QL_TARGET_WANTS} quorlog.target")
set(QL_MAINTAINER_ALL_UNITS "${QL_MAINTAINER_UNITS} ${QL_OPTIONAL_UNIT_FILES}")
foreach(script postinst prerm postrm)
  configure_file(${QL_PACKAGING_DIR}/debian/${script}.in ${QL_PACKAGING_OUT}/debian/${script}
                 @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                 GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
configure_file(${QL_PACKAGING_DIR}/debian/conffiles.in ${QL_PACKAGING_OUT}/debian/conffiles @ONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${QL_PACKAGING_OUT}/debian/postinst ${QL_PACKAGING_OUT}/debian/prerm
    ${QL_PACKAGING_OUT}/debian/postrm ${QL_PACKAGING_OUT}/debian/conffiles)
set(CPACK_GENERATOR DEB)
include(CPack)
