# Imported targets for the Debian packages the project builds on.
# Components link the dep:: names and never search for packages themselves.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
find_package(nlohmann_json 3 REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)

pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0 gobject-2.0 gio-2.0)
pkg_check_modules(NICE_DEPS REQUIRED IMPORTED_TARGET glib-2.0 gobject-2.0 gio-2.0 gthread-2.0 gupnp-igd-1.0)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(OPENH264 REQUIRED IMPORTED_TARGET openh264)
pkg_check_modules(SVTAV1 REQUIRED IMPORTED_TARGET SvtAv1Enc)
pkg_check_modules(DAV1D REQUIRED IMPORTED_TARGET dav1d)
pkg_check_modules(INIH REQUIRED IMPORTED_TARGET inih)
pkg_check_modules(USRSCTP QUIET IMPORTED_TARGET usrsctp)
pkg_check_modules(ISAL QUIET IMPORTED_TARGET libisal)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11 xext xi xtst xrandr xdamage xfixes)
pkg_check_modules(XKBCOMMON REQUIRED IMPORTED_TARGET xkbcommon xkbcommon-x11)
pkg_check_modules(XFT REQUIRED IMPORTED_TARGET xft fontconfig)
pkg_check_modules(ATSPI REQUIRED IMPORTED_TARGET atspi-2)
pkg_check_modules(GIO_UNIX REQUIRED IMPORTED_TARGET gio-unix-2.0)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

# SDL3, libnice and libsrtp2 are built from Debian's source packages by
# scripts/build_deps.sh (run by setup.sh) into a cache outside the checkout;
# the script names the cached build that matches this checkout's patches.
set(BV_BUILD_DEPS ${CMAKE_CURRENT_LIST_DIR}/../scripts/build_deps.sh)
file(GLOB bv_dep_patches CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/../deps/patches/*/*.patch)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${BV_BUILD_DEPS} ${bv_dep_patches})
function(bv_source_dep name out)
  execute_process(COMMAND ${BV_BUILD_DEPS} --prefix ${name}
    OUTPUT_VARIABLE prefix RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0 OR NOT IS_DIRECTORY "${prefix}")
    message(FATAL_ERROR "${name} is not built for this checkout yet: run scripts/setup.sh, "
      "which builds it from Debian's sources into the cache (BV_DEPS_CACHE)")
  endif()
  message(STATUS "${name}: ${prefix}")
  # Compiled through a link inside the build tree: the cache path (which
  # names the patch hash) stays out of compile lines, so ccache still hits
  # across clones, caches and patch changes that leave the headers alone.
  set(link ${CMAKE_BINARY_DIR}/source-deps/${name})
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/source-deps)
  file(REMOVE ${link})
  file(CREATE_LINK ${prefix} ${link} SYMBOLIC)
  set(${out} ${link} PARENT_SCOPE)
  # Archives are linked from the cache path itself: another patch set changes
  # the link line, so every program relinks even when the archive it switches
  # to is older than the program.
  set(${out}_CACHED ${prefix} PARENT_SCOPE)
endfunction()

bv_source_dep(libsdl3 BV_SDL3_PREFIX)
bv_source_dep(libnice BV_NICE_PREFIX)
bv_source_dep(libsrtp2 BV_SRTP2_PREFIX)
find_package(SDL3 3.2.10 EXACT REQUIRED CONFIG COMPONENTS SDL3-static PATHS ${BV_SDL3_PREFIX} NO_DEFAULT_PATH)
set(BV_UI_NODE_MODULES ${CMAKE_SOURCE_DIR}/apps/desktop/ui/runtime/node_modules CACHE PATH
  "UI toolkit runtime (npm ci in apps/desktop/ui/runtime)")
# The records packaging/components.json is resolved against, for the about
# page's document and the packages' copyright files alike.
set(BV_COMPONENT_RECORDS --source-dep libnice=${BV_NICE_PREFIX} --source-dep libsdl3=${BV_SDL3_PREFIX}
  --source-dep libsrtp2=${BV_SRTP2_PREFIX} --node-modules ${BV_UI_NODE_MODULES})
find_library(BV_NICE_LIBRARY NAMES libnice.a PATHS ${BV_NICE_PREFIX_CACHED}/lib NO_DEFAULT_PATH NO_CACHE REQUIRED)
find_library(BV_SRTP2_LIBRARY NAMES libsrtp2.a PATHS ${BV_SRTP2_PREFIX_CACHED}/lib NO_DEFAULT_PATH NO_CACHE REQUIRED)

function(bv_interface name)
  cmake_parse_arguments(I "" "" "LIBS;INCLUDES;DEFINES" ${ARGN})
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  if(I_LIBS)
    set_property(TARGET ${name} PROPERTY INTERFACE_LINK_LIBRARIES ${I_LIBS})
  endif()
  if(I_INCLUDES)
    set_property(TARGET ${name} PROPERTY INTERFACE_INCLUDE_DIRECTORIES ${I_INCLUDES})
  endif()
  if(I_DEFINES)
    set_property(TARGET ${name} PROPERTY INTERFACE_COMPILE_DEFINITIONS ${I_DEFINES})
  endif()
endfunction()

bv_interface(dep::openssl LIBS OpenSSL::SSL OpenSSL::Crypto)
bv_interface(dep::json LIBS nlohmann_json::nlohmann_json)
bv_interface(dep::spdlog LIBS spdlog::spdlog fmt::fmt)
# SDL 3.2.10's tray code defines global variables named g_object_ref and
# g_object_ref_sink; linked statically into a program they stand in for
# GObject's functions, and the media library's ICE agent (GLib underneath)
# then jumps into data. A copy of the archive with the two made local.
get_target_property(bv_sdl3_archive SDL3::SDL3-static IMPORTED_LOCATION_RELEASE)
set(bv_sdl3_local ${CMAKE_BINARY_DIR}/source-deps/libSDL3-local-symbols.a)
# Made again whenever the archive's content changes: a rebuilt dependency
# may keep its old time stamp, so times alone would keep a stale copy.
file(SHA256 ${bv_sdl3_archive} bv_sdl3_digest)
set(bv_sdl3_made_from "")
if(EXISTS ${bv_sdl3_local}.source)
  file(READ ${bv_sdl3_local}.source bv_sdl3_made_from)
endif()
if(NOT EXISTS ${bv_sdl3_local} OR NOT bv_sdl3_made_from STREQUAL bv_sdl3_digest)
  execute_process(COMMAND ${CMAKE_OBJCOPY} --localize-symbol=g_object_ref --localize-symbol=g_object_ref_sink
      ${bv_sdl3_archive} ${bv_sdl3_local} RESULT_VARIABLE bv_objcopy_status)
  if(NOT bv_objcopy_status EQUAL 0)
    message(FATAL_ERROR "objcopy could not localise SDL3's GObject names")
  endif()
  file(WRITE ${bv_sdl3_local}.source ${bv_sdl3_digest})
endif()
set_target_properties(SDL3::SDL3-static PROPERTIES IMPORTED_LOCATION_RELEASE ${bv_sdl3_local}
  IMPORTED_LOCATION_DEBUG ${bv_sdl3_local} IMPORTED_LOCATION ${bv_sdl3_local})
bv_interface(dep::sdl3 LIBS SDL3::SDL3-static)
bv_interface(dep::nice LIBS ${BV_NICE_LIBRARY} PkgConfig::NICE_DEPS OpenSSL::SSL OpenSSL::Crypto
  INCLUDES ${BV_NICE_PREFIX}/include/nice ${BV_NICE_PREFIX}/include)
bv_interface(dep::glib LIBS PkgConfig::GLIB)
bv_interface(dep::srtp2 LIBS ${BV_SRTP2_LIBRARY} OpenSSL::Crypto INCLUDES ${BV_SRTP2_PREFIX}/include)
# Once in a process, as they are once in each of the release's binaries.
bv_share_archive(dep::sdl3 SDL3::SDL3-static)
bv_share_archive(dep::nice ${BV_NICE_LIBRARY})
bv_share_archive(dep::srtp2 ${BV_SRTP2_LIBRARY})
bv_interface(dep::opus LIBS PkgConfig::OPUS)
bv_interface(dep::openh264 LIBS PkgConfig::OPENH264)
bv_interface(dep::svtav1 LIBS PkgConfig::SVTAV1)
bv_interface(dep::dav1d LIBS PkgConfig::DAV1D)
bv_interface(dep::inih LIBS PkgConfig::INIH)
bv_interface(dep::yuv LIBS yuv)
bv_interface(dep::x11 LIBS PkgConfig::X11)
bv_interface(dep::xkbcommon LIBS PkgConfig::XKBCOMMON)
bv_interface(dep::xft LIBS PkgConfig::XFT)
bv_interface(dep::atspi LIBS PkgConfig::ATSPI)
bv_interface(dep::gio_unix LIBS PkgConfig::GIO_UNIX)
bv_interface(dep::libsecret LIBS PkgConfig::LIBSECRET)
bv_interface(dep::pulse LIBS PkgConfig::PULSE)
# Header-only packages.
bv_interface(dep::asio DEFINES ASIO_STANDALONE LIBS Threads::Threads)
bv_interface(dep::websocketpp DEFINES ASIO_STANDALONE LIBS Threads::Threads OpenSSL::SSL OpenSSL::Crypto)
bv_interface(dep::httplib LIBS PkgConfig::HTTPLIB)
bv_interface(dep::simpleini DEFINES SI_NO_CONVERSION)
bv_interface(dep::concurrentqueue)
bv_interface(dep::stb INCLUDES /usr/include/stb)
if(USRSCTP_FOUND)
  bv_interface(dep::usrsctp LIBS PkgConfig::USRSCTP)
else()
  bv_interface(dep::usrsctp LIBS usrsctp)
endif()
if(ISAL_FOUND)
  bv_interface(dep::isal LIBS PkgConfig::ISAL)
else()
  bv_interface(dep::isal LIBS isal)
endif()
