# The install layout (cmake --install build --prefix P, and the Debian
# packages of packaging/): a program that runs under any prefix from what
# it finds beside its executable (platform/linux/install_layout.h), nothing
# of the source or build tree. Two components: "desktop" (the application)
# and "signal_server" (the signalling server and its system service).
#
#   P/bin/brennvale
#   P/lib/brennvale/          UI host, its Node version check, the GUI addon,
#                             libsorvane.so, ui/ (markup, its fonts and
#                             images, runtime/node_modules: the UI toolkit)
#   P/share/applications, P/share/icons/hicolor, P/share/metainfo
#   P/bin/brennvale-signal-server (and brennvale_signal_server, a link)
#   P/share/brennvale-signal-server/web_client   the page it serves at "/"
#   P/etc/brennvale/signal-server.conf, P/lib/systemd/system, P/lib/sysusers.d
#
# Under the prefix /usr the configuration goes to /etc and the unit to
# /lib/systemd/system, as Debian 12 has them.

set(BV_INSTALL_PRIVATE_DIR lib/brennvale)

# Files that name installed paths are written at install time, when the
# prefix is known, straight to their place (never into the build tree,
# which installs running side by side would share).
install(CODE [[
# A path as one word of a desktop entry's Exec or a unit's ExecStart:
# quoted when it holds a space or another reserved character.
function(bv_exec_word path out)
  if(path MATCHES "[\"`$%\\\\]")
    message(FATAL_ERROR "The install prefix ${path} holds a character a command line cannot carry")
  endif()
  if(path MATCHES "[ \t'<>~|&;*?#()]")
    set(path "\"${path}\"")
  endif()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()
function(bv_install_configured template destination)
  message(STATUS "Installing: $ENV{DESTDIR}${destination}")
  configure_file("${template}" "$ENV{DESTDIR}${destination}" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${destination}")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()
]] ALL_COMPONENTS)
set(BV_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(BV_APP_ID net.brennvale.Brennvale)

# Private libraries are found beside the addon and from bin/ through it.
set_target_properties(brennvale PROPERTIES INSTALL_RPATH "$ORIGIN/../${BV_INSTALL_PRIVATE_DIR}")
set_target_properties(brennvale_gui PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS brennvale RUNTIME DESTINATION bin COMPONENT desktop)
install(TARGETS brennvale_gui sorvane LIBRARY DESTINATION ${BV_INSTALL_PRIVATE_DIR} COMPONENT desktop)
bv_install_shared_test_libraries(DESTINATION ${BV_INSTALL_PRIVATE_DIR} COMPONENT desktop
  TARGETS brennvale brennvale_gui sorvane)
if(BV_SHARED_TEST_LIBS)
  # There the media library loads its own parts from beside it too.
  set_target_properties(sorvane PROPERTIES INSTALL_RPATH "$ORIGIN")
endif()
install(PROGRAMS ${BV_UI_HOST_SCRIPT} DESTINATION ${BV_INSTALL_PRIVATE_DIR} COMPONENT desktop)
install(FILES ${BV_NODE_VERSION_CHECK} DESTINATION ${BV_INSTALL_PRIVATE_DIR} COMPONENT desktop)
# The system's Node under the program's name beside the addon, which names
# the application on the accessibility bus (startup/CMakeLists.txt): a hard
# link, the same Node until Node is upgraded (the program then runs PATH's
# Node by itself). The Debian package makes it in its scripts instead, so a
# staging install (DESTDIR, as cpack runs it) leaves it out.
install(CODE "if(\"\$ENV{DESTDIR}\" STREQUAL \"\")
  set(bv_named_node \"\${CMAKE_INSTALL_PREFIX}/${BV_INSTALL_PRIVATE_DIR}/${BV_GUI_PROCESS_NAME}\")
  file(REMOVE \"\${bv_named_node}\")
  file(CREATE_LINK \"${BV_NODE_FILE}\" \"\${bv_named_node}\" RESULT bv_linked)
  if(bv_linked STREQUAL \"0\")
    message(STATUS \"Installing: \${bv_named_node} (a hard link to ${BV_NODE_FILE})\")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${bv_named_node}\")
  else()
    message(STATUS \"Not linking \${bv_named_node}: \${bv_linked}\")
  endif()
endif()" COMPONENT desktop)

# The markup the windows load, with the font made at build time; the
# toolkit's runtime sits below it, where the markup's font imports find it.
set(bv_ui_source ${CMAKE_SOURCE_DIR}/apps/desktop/ui)
install(DIRECTORY ${bv_ui_source}/ DESTINATION ${BV_INSTALL_PRIVATE_DIR}/ui COMPONENT desktop
  PATTERN runtime EXCLUDE
  PATTERN testing EXCLUDE)
# Of the toolkit's npm packages, what Node loads at run time: the binding,
# its native module and the icon font (the rest is the toolkit's build tools).
set(bv_ui_runtime_dest ${BV_INSTALL_PRIVATE_DIR}/ui/runtime/node_modules)
install(FILES ${BV_UI_NODE_MODULES}/slint-ui/package.json ${BV_UI_NODE_MODULES}/slint-ui/rust-module.cjs
    ${BV_UI_NODE_MODULES}/slint-ui/LICENSE.md
  DESTINATION ${bv_ui_runtime_dest}/slint-ui COMPONENT desktop)
install(DIRECTORY ${BV_UI_NODE_MODULES}/slint-ui/dist ${BV_UI_NODE_MODULES}/slint-ui/LICENSES
  DESTINATION ${bv_ui_runtime_dest}/slint-ui COMPONENT desktop)
file(GLOB bv_ui_native_packages LIST_DIRECTORIES true ${BV_UI_NODE_MODULES}/@slint-ui/slint-ui-binary-*)
foreach(package ${bv_ui_native_packages})
  get_filename_component(name ${package} NAME)
  install(FILES ${package}/package.json ${package}/LICENSE.md DESTINATION ${bv_ui_runtime_dest}/@slint-ui/${name}
    COMPONENT desktop)
  file(GLOB bv_ui_native_modules ${package}/*.node)
  install(FILES ${bv_ui_native_modules} DESTINATION ${bv_ui_runtime_dest}/@slint-ui/${name} COMPONENT desktop)
  # Stripped like our own binaries when installing with --strip.
  foreach(module ${bv_ui_native_modules})
    get_filename_component(module_name ${module} NAME)
    install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${bv_ui_runtime_dest}/@slint-ui/${name}/${module_name}\")
endif()" COMPONENT desktop)
  endforeach()
endforeach()
if(NOT bv_ui_native_packages)
  message(WARNING "No UI toolkit binding in ${BV_UI_NODE_MODULES}: run scripts/setup.sh before installing")
endif()
set(bv_fontawesome ${BV_UI_NODE_MODULES}/@fortawesome/fontawesome-free)
install(FILES ${bv_fontawesome}/package.json ${bv_fontawesome}/LICENSE.txt
  DESTINATION ${bv_ui_runtime_dest}/@fortawesome/fontawesome-free COMPONENT desktop)
install(FILES ${bv_fontawesome}/webfonts/fa-solid-900.ttf
  DESTINATION ${bv_ui_runtime_dest}/@fortawesome/fontawesome-free/webfonts COMPONENT desktop)

# Desktop integration: the menu entry (its Exec names the installed program,
# so it starts whatever the prefix), the icon in every hicolor size, and the
# AppStream metadata.
install(CODE "set(bv_bindir \"\${CMAKE_INSTALL_PREFIX}/bin\")
bv_exec_word(\"\${bv_bindir}/brennvale\" bv_exec)
bv_install_configured(\"${BV_PACKAGING_DIR}/desktop/${BV_APP_ID}.desktop.in\"
  \"\${CMAKE_INSTALL_PREFIX}/share/applications/${BV_APP_ID}.desktop\")" COMPONENT desktop)
install(FILES ${BV_PACKAGING_DIR}/desktop/${BV_APP_ID}.metainfo.xml DESTINATION share/metainfo COMPONENT desktop)
install(FILES ${BV_PACKAGING_DIR}/desktop/${BV_APP_ID}.svg DESTINATION share/icons/hicolor/scalable/apps
  COMPONENT desktop)
find_program(BV_RSVG_CONVERT rsvg-convert REQUIRED)
set(bv_icons "")
foreach(size 16 22 24 32 48 64 128 256 512)
  set(png ${CMAKE_BINARY_DIR}/packaging/icons/${size}x${size}/${BV_APP_ID}.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging/icons/${size}x${size}
    COMMAND ${BV_RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${BV_PACKAGING_DIR}/desktop/${BV_APP_ID}.svg
    DEPENDS ${BV_PACKAGING_DIR}/desktop/${BV_APP_ID}.svg
    COMMENT "Rendering the ${size} px application icon"
    VERBATIM)
  list(APPEND bv_icons ${png})
  install(FILES ${png} DESTINATION share/icons/hicolor/${size}x${size}/apps COMPONENT desktop)
endforeach()
add_custom_target(brennvale_icons ALL DEPENDS ${bv_icons})

# The signalling server under the name of a system command; the build's
# name stays as a link for scripts that use it.
set_target_properties(brennvale_signal_server PROPERTIES INSTALL_RPATH "")
install(PROGRAMS $<TARGET_FILE:brennvale_signal_server> DESTINATION bin RENAME brennvale-signal-server
  COMPONENT signal_server)
if(BV_SHARED_TEST_LIBS)
  # A test tree's server loads its libraries from beside it, as the program
  # does. Copied as a file, it keeps the build's RUNPATH, which holds the
  # installed one too so that there is room to set it alone.
  set(bv_server_libraries lib/brennvale-signal-server)
  set_target_properties(brennvale_signal_server PROPERTIES BUILD_RPATH "$ORIGIN/../${bv_server_libraries}")
  bv_install_shared_test_libraries(DESTINATION ${bv_server_libraries} COMPONENT signal_server
    TARGETS brennvale_signal_server)
  install(CODE "file(RPATH_SET FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/brennvale-signal-server\"
  NEW_RPATH \"\$ORIGIN/../${bv_server_libraries}\")" COMPONENT signal_server)
endif()
install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/brennvale-signal-server\")
endif()
file(CREATE_LINK brennvale-signal-server \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/brennvale_signal_server\" SYMBOLIC)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${CMAKE_INSTALL_PREFIX}/bin/brennvale_signal_server\")" COMPONENT signal_server)
# The web client the server serves at "/", where the installed server
# looks for it: <prefix>/share/brennvale-signal-server/web_client.
get_target_property(bv_web_client_site brennvale_web_client BV_SITE_DIR)
install(DIRECTORY ${bv_web_client_site}/ DESTINATION share/brennvale-signal-server/web_client COMPONENT signal_server)
# The configuration, the unit and the system user: /etc and /lib under the
# prefix /usr, below the prefix otherwise.
install(CODE "if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
  set(bv_etc /etc)
  set(bv_units /lib/systemd/system)
else()
  set(bv_etc \"\${CMAKE_INSTALL_PREFIX}/etc\")
  set(bv_units \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
endif()
set(bv_bindir \"\${CMAKE_INSTALL_PREFIX}/bin\")
bv_exec_word(\"\${bv_bindir}/brennvale-signal-server\" bv_server)
bv_exec_word(\"\${bv_etc}/brennvale/signal-server.conf\" bv_config)
bv_install_configured(\"${BV_PACKAGING_DIR}/signal_server/brennvale-signal-server.service.in\"
  \"\${bv_units}/brennvale-signal-server.service\")
file(INSTALL DESTINATION \"\${bv_etc}/brennvale\" TYPE FILE
  FILES \"${BV_PACKAGING_DIR}/signal_server/signal-server.conf\")
file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/sysusers.d\" TYPE FILE
  RENAME brennvale-signal-server.conf FILES \"${BV_PACKAGING_DIR}/signal_server/sysusers.conf\")" COMPONENT signal_server)
