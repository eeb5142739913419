# Installation and Debian packages.
#
# Included at the end of the top CMakeLists.txt, after cmake/RulesetKey.cmake
# (every target exists by then, and the built-in signing key is known).
#
#   cmake --install BUILD [--prefix DIR] [--strip]   the files, per component
#   cpack --config BUILD/CPackConfig.cmake -B DIR    the Debian packages
#   cmake --build BUILD --target package             the same, into BUILD
#
# Components and the packages made of them:
#   lib       libqel0            libqel.so.0 in the library folder, and the
#                                library's two data folders
#   filescan  qel-filescan       the YARA scan plug-in libfilescan.so beside
#                                it, example rules under share/doc
#   tools     qel-tools          qel-host, kov-sim, qel-ruleset (qel-report)
#   dev       libqel-dev         the header qel.h, the link libqel.so for
#                                hosts that link instead of dlopen, and the
#                                integrator's example qel-example.c
#   platform  qel-platform-dev   the development stand-ins of the device's
#                                platform libraries; never on a device
#
# The library folder is lib/<multiarch triplet> on Debian, for cross builds
# too.  Installed files have no run path; packages are stripped.  The
# platform libraries (libdlog.so.0, libKovClient.so.0, libKovAgent_Init.so.0)
# map to the virtual package "qel-platform" through the shlibs file written
# here: it is the stand-in package's DEBIAN/shlibs, and dpkg-shlibdeps reads
# it when the packages are made, so whatever links a platform library
# depends on "qel-platform", which qel-platform-dev provides and a device's
# own platform must provide.

# Debian's multiarch folder.  GNUInstallDirs picks it only for a native
# build with the prefix /usr; the library's place must not depend on either.
if(NOT DEFINED CMAKE_INSTALL_LIBDIR AND CMAKE_LIBRARY_ARCHITECTURE AND EXISTS /etc/debian_version)
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH
    "Object code libraries (lib/<multiarch triplet> on Debian)")
endif()
include(GNUInstallDirs)

set(QEL_PACKAGE_MAINTAINER "libqel developers <qel-dev@example.invalid>" CACHE STRING
  "Maintainer field of the Debian packages")

# --- What is installed ------------------------------------------------------

# qel_install_built(TARGET DESTINATION COMPONENT): the file TARGET builds,
# installed without run path, and stripped by "cmake --install --strip" and
# by cpack (CPACK_STRIP_FILES).  Installed as a file, not with
# install(TARGETS): an installed target gets an extra ":" at the end of its
# build-tree run path (room for the install-time change), an empty entry
# that the loader takes for the current folder.  The build tree keeps
# exactly <build>/out, where its tests find everything.
function(qel_install_built target destination component)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    install(PROGRAMS $<TARGET_FILE:${target}> DESTINATION ${destination} COMPONENT ${component})
  else()
    install(FILES $<TARGET_FILE:${target}> DESTINATION ${destination} COMPONENT ${component})
  endif()
  install(CODE "
    set(qel_file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>\")
    file(RPATH_REMOVE FILE \"\${qel_file}\")
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" \"\${qel_file}\" RESULT_VARIABLE qel_result)
      if(NOT qel_result EQUAL 0)
        message(FATAL_ERROR \"cannot strip \${qel_file}\")
      endif()
    endif()" COMPONENT ${component})
endfunction()

# The library: hosts dlopen it by its soname, or link with -lqel through
# the development link of the dev component; the stand-ins have none.
qel_install_built(qel ${CMAKE_INSTALL_LIBDIR} lib)
install(FILES ${PROJECT_SOURCE_DIR}/Inc/qel.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(CODE "
    set(qel_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}\")
    file(MAKE_DIRECTORY \"\${qel_dir}\")
    file(CREATE_LINK libqel.so.0 \"\${qel_dir}/libqel.so\" SYMBOLIC)" COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/tools/qel-example/qel-example.c
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libqel-dev/examples COMPONENT dev)
# The library's data folders are fixed paths compiled into it, so they are
# absolute whatever the prefix (stage with DESTDIR): the writable task
# database and the installed one, beside which the plug-in's rules lie.
install(DIRECTORY DESTINATION /opt/usr/apps/qel COMPONENT lib)
install(DIRECTORY DESTINATION /usr/share/qel COMPONENT lib)

# dlopen("libfilescan.so") searches the loader's folders: beside the library.
qel_install_built(filescan ${CMAKE_INSTALL_LIBDIR} filescan)
install(FILES ${PROJECT_SOURCE_DIR}/platform/filescan/example-rules.yar
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/qel-filescan/examples RENAME scan.yar COMPONENT filescan)

set(qel_installed_tools qel-host kov-sim qel-ruleset)
if(TARGET qel-report)
  list(APPEND qel_installed_tools qel-report)
endif()
foreach(tool IN LISTS qel_installed_tools)
  qel_install_built(${tool} ${CMAKE_INSTALL_BINDIR} tools)
endforeach()

foreach(standin dlog KovClient KovAgent_Init)
  qel_install_built(${standin} ${CMAKE_INSTALL_LIBDIR} platform)
endforeach()

# Every package carries the machine-readable copyright file of the sources
# (the project is under the Apache License 2.0, LICENSE).
foreach(pair lib:libqel0 filescan:qel-filescan tools:qel-tools dev:libqel-dev
             platform:qel-platform-dev)
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

# --- Which signing key ------------------------------------------------------

# The key compiled into the library (cmake/RulesetKey.cmake writes its
# canonical PEM text) against the development key of keys/, compared the same
# way: a build trusting the development key says so in every package.
set(qel_builtin_key ${CMAKE_BINARY_DIR}/generated/ruleset-signing.pub.pem)
execute_process(
  COMMAND ${QEL_OPENSSL_EXECUTABLE} pkey -pubin
    -in ${PROJECT_SOURCE_DIR}/keys/ruleset-signing-DEVELOPMENT-ONLY.pub.pem -pubout
  RESULT_VARIABLE qel_pkg_result OUTPUT_VARIABLE qel_pkg_dev_pem ERROR_QUIET)
file(READ ${qel_builtin_key} qel_pkg_builtin_pem)
if(NOT qel_pkg_result EQUAL 0)
  message(FATAL_ERROR "Packaging: openssl cannot read the development key of keys/")
endif()
if(qel_pkg_builtin_pem STREQUAL qel_pkg_dev_pem)
  set(QEL_PACKAGE_DEVELOPMENT_KEY ON)
else()
  set(QEL_PACKAGE_DEVELOPMENT_KEY OFF)
endif()
# For packaging/qel.spec (the RPMs), which packages a built tree.
file(WRITE ${CMAKE_BINARY_DIR}/packaging/development-key "${QEL_PACKAGE_DEVELOPMENT_KEY}\n")

# --- Debian packages --------------------------------------------------------

set(qel_version_patch 0)
if(PROJECT_VERSION_PATCH MATCHES "^[0-9]+$")
  set(qel_version_patch ${PROJECT_VERSION_PATCH})
endif()
set(qel_package_version ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${qel_version_patch})
set(qel_key_note "")
if(QEL_PACKAGE_DEVELOPMENT_KEY)
  # "~" sorts before everything: a production 0.1.0 replaces 0.1.0~devkey.
  string(APPEND qel_package_version "~devkey")
  set(qel_key_note "\n\nDEVELOPMENT BUILD: the library trusts the development rule-set signing key (keys/ of the sources), whose private half is public, so it accepts rule sets signed by anyone. Never install it on a device.")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qel)
set(CPACK_PACKAGE_VENDOR "libqel developers")
set(CPACK_PACKAGE_VERSION ${qel_package_version})
set(CPACK_PACKAGE_CONTACT ${QEL_PACKAGE_MAINTAINER})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL lib filescan tools dev platform)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Without it CPack takes the build machine's architecture, also for a cross build.
if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE)
  execute_process(COMMAND dpkg-architecture -qDEB_HOST_ARCH -t${CMAKE_LIBRARY_ARCHITECTURE}
    RESULT_VARIABLE qel_pkg_result OUTPUT_VARIABLE qel_deb_arch ERROR_QUIET
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT qel_pkg_result EQUAL 0 OR qel_deb_arch STREQUAL "")
    message(FATAL_ERROR "Packaging: no Debian architecture for ${CMAKE_LIBRARY_ARCHITECTURE} "
      "(dpkg-architecture, Debian package dpkg-dev)")
  endif()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${qel_deb_arch})
endif()

# The platform libraries' shlibs file.  Laid out as a package tree
# (DEBIAN/shlibs, lib/ with the built stand-ins), dpkg-shlibdeps finds the
# stand-ins through -l and takes their dependency from this file.
set(qel_platform_tree ${CMAKE_BINARY_DIR}/packaging/platform)
set(qel_platform_shlibs "")
foreach(target dlog KovClient KovAgent_Init)
  get_target_property(name ${target} OUTPUT_NAME)
  get_target_property(soversion ${target} SOVERSION)
  string(APPEND qel_platform_shlibs "lib${name} ${soversion} qel-platform\n")
  file(MAKE_DIRECTORY ${qel_platform_tree}/lib)
  file(CREATE_LINK ${QEL_OUT}/lib${name}.so.${soversion}
    ${qel_platform_tree}/lib/lib${name}.so.${soversion} SYMBOLIC)
endforeach()
file(WRITE ${qel_platform_tree}/DEBIAN/shlibs "${qel_platform_shlibs}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${qel_platform_tree}/lib)

set(CPACK_DEBIAN_LIB_PACKAGE_NAME libqel0)
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIB_PACKAGE_RECOMMENDS qel-filescan)
set(CPACK_DEBIAN_LIB_DESCRIPTION "security-inspection agent library
libqel.so.0 runs check cycles of a signed rule set (process lists, mounts, directory trees, file checks and scans, disk and memory figures, rule-set updates) and reports to the remote service through the platform's client. A host loads it with dlopen by its soname and calls qelInit, qelCheck and qelShutdown. Its data folders are /opt/usr/apps/qel (the writable task database) and /usr/share/qel (the installed one). It needs the platform libraries libdlog.so.0, libKovClient.so.0 and libKovAgent_Init.so.0 (virtual package qel-platform).${qel_key_note}")

set(CPACK_DEBIAN_FILESCAN_PACKAGE_NAME qel-filescan)
set(CPACK_DEBIAN_FILESCAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_FILESCAN_PACKAGE_ENHANCES libqel0)
set(CPACK_DEBIAN_FILESCAN_DESCRIPTION "YARA scan plug-in of libqel
libfilescan.so, which libqel.so.0 loads for its scan tasks. It reads its rules from /usr/share/qel/scan.yar (YARA source or compiled with yarac), which this package does not install: an example is in /usr/share/doc/qel-filescan/examples/scan.yar.${qel_key_note}")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME qel-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS libqel0)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "tools of libqel
qel-host (the reference host program, which loads libqel.so.0), qel-ruleset (signs, verifies and shows rule sets with the library's own code and built-in key), kov-sim (a simulated remote service for the development client of qel-platform-dev) and, where built, qel-report.${qel_key_note}")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libqel-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libqel0 (= ${qel_package_version})")
set(CPACK_DEBIAN_DEV_DESCRIPTION "development files of libqel
The header qel.h, which declares the three entry points qelInit, qelCheck and qelShutdown of libqel.so.0, the link libqel.so for hosts that link with -lqel instead of loading the library with dlopen, and qel-example.c, a host in C that loads the library, runs check cycles and unloads it (/usr/share/doc/libqel-dev/examples).${qel_key_note}")

set(CPACK_DEBIAN_PLATFORM_PACKAGE_NAME qel-platform-dev)
set(CPACK_DEBIAN_PLATFORM_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PLATFORM_PACKAGE_PROVIDES qel-platform)
set(CPACK_DEBIAN_PLATFORM_PACKAGE_CONTROL_EXTRA ${qel_platform_tree}/DEBIAN/shlibs)
set(CPACK_DEBIAN_PLATFORM_DESCRIPTION "development stand-ins of the device platform for libqel
libdlog.so.0 (the logger: DLOG_FILE or standard error), libKovClient.so.0 (a client of kov-sim, the simulated remote service) and libKovAgent_Init.so.0, for running libqel on a development machine. A device has its own platform libraries and never installs this package; they provide the virtual package qel-platform.${qel_key_note}")

include(CPack)

# The packaging tests of a cross build: the Debian packages of this build's
# architecture installed with dpkg, and its armv7l RPMs (packaging/qel.spec)
# installed into a scratch root, each run under the emulator.  Native
# builds run them with the other end-to-end tests (tests/CMakeLists.txt).
if(QEL_BUILD_TESTS AND CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  string(REPLACE ";" " " qel_emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
  foreach(name test_packages test_rpm_packages)
    add_test(NAME e2e.${name}
      COMMAND bash ${PROJECT_SOURCE_DIR}/tests/e2e/${name}.sh ${QEL_OUT})
    set_tests_properties(e2e.${name} PROPERTIES LABELS e2e TIMEOUT 300
      ENVIRONMENT "E2E_EMULATOR=${qel_emulator}")
  endforeach()
endif()
