# BV_SHARED_TEST_LIBS: the project's own static libraries are built as
# shared libraries instead, each once in <build>/lib, so that a test tree's
# executables do not each carry a copy of every library they link (with the
# sanitizers' instrumentation and debug lines, most of the tree's disk).
# Only for test trees: the release build and its packages link statically.
# Libraries that name no type, modules, interface and imported libraries
# stay as they are.
option(BV_SHARED_TEST_LIBS "Build the project's static libraries as shared ones (a smaller test tree)" OFF)

# Where they are (a folder no binary loads from in other trees).
set(BV_SHARED_LIBRARY_DIR ${CMAKE_BINARY_DIR}/lib)

if(BV_SHARED_TEST_LIBS)
  # Kept static: the media library takes all of sorvane_rtc into itself
  # (WHOLE_ARCHIVE) and exports its Sorvane* functions as its own; the X11
  # test helpers check with GoogleTest, whose state must be the test
  # program's own (a shared library would carry a second copy).
  set(BV_STATIC_IN_TEST_TREES sorvane_rtc brennvale_x11_test_support)

  # One switch for every add_library(NAME STATIC ...) of the project.
  function(add_library name)
    if(ARGC GREATER 1 AND ARGV1 STREQUAL "STATIC" AND NOT "IMPORTED" IN_LIST ARGN AND
       NOT name IN_LIST BV_STATIC_IN_TEST_TREES)
      list(SUBLIST ARGN 1 -1 sources)
      _add_library(${name} SHARED ${sources})
      set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${BV_SHARED_LIBRARY_DIR})
      set_property(GLOBAL APPEND PROPERTY BV_SHARED_TEST_LIBRARIES ${name})
    else()
      _add_library(${ARGV})
    endif()
  endfunction()

  # A static library hands its private links on to whatever links it, and
  # the libraries were written so: users link what a library's private
  # links provide only through it. The same for the shared ones, once every
  # target is defined.
  function(bv_shared_test_link_interfaces)
    get_property(libraries GLOBAL PROPERTY BV_SHARED_TEST_LIBRARIES)
    foreach(library ${libraries})
      get_target_property(linked ${library} LINK_LIBRARIES)
      get_target_property(interface ${library} INTERFACE_LINK_LIBRARIES)
      if(NOT linked)
        continue()
      endif()
      if(NOT interface)
        set(interface "")
      endif()
      set(handed_on "")
      foreach(item ${linked})
        if(item MATCHES "^::@")
          # The markers of links made from another folder stay as they are.
          list(APPEND handed_on "${item}")
        elseif(NOT item IN_LIST interface)
          list(APPEND handed_on "$<LINK_ONLY:${item}>")
        endif()
      endforeach()
      set_property(TARGET ${library} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${handed_on})
      # Each links what it uses, as the media library does. Not in the fuzz
      # tree (clang leaves the sanitizers' runtimes to the executable), nor
      # where N-API is called, which only the Node process provides.
      get_target_property(includes ${library} INCLUDE_DIRECTORIES)
      if(NOT BV_FUZZ AND NOT "/usr/include/node" IN_LIST includes)
        target_link_options(${library} PRIVATE -Wl,--no-undefined)
      endif()
    endforeach()
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL bv_shared_test_link_interfaces)
endif()

# The libraries of LIBRARIES (target names) and all they link, of those built
# shared here only: what an installed binary of a test tree loads from
# <build>/lib.
function(bv_shared_test_closure out)
  get_property(as_shared GLOBAL PROPERTY BV_SHARED_TEST_LIBRARIES)
  get_property(archives GLOBAL PROPERTY BV_SHARED_TEST_ARCHIVES)
  list(APPEND as_shared ${archives})
  set(seen "")
  set(found "")
  set(queue ${ARGN})
  while(queue)
    list(POP_FRONT queue current)
    if(current IN_LIST seen OR NOT TARGET ${current})
      continue()
    endif()
    list(APPEND seen ${current})
    if(current IN_LIST as_shared)
      list(APPEND found ${current})
    endif()
    # An imported interface (dep::sdl3) may hand on one of ours too.
    set(properties INTERFACE_LINK_LIBRARIES)
    get_target_property(imported ${current} IMPORTED)
    if(NOT imported)
      list(APPEND properties LINK_LIBRARIES)
    endif()
    set(items "")
    foreach(property ${properties})
      get_target_property(linked ${current} ${property})
      if(linked)
        list(APPEND items ${linked})
      endif()
    endforeach()
    bv_link_items_to_targets("${items}" targets)
    list(APPEND queue ${targets})
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# bv_install_shared_test_libraries(DESTINATION dir COMPONENT c TARGETS t ...):
# installs beside each other, found through RUNPATH $ORIGIN, the libraries
# of the test tree that the installed TARGETS load, so that an installation
# (and a package) of the test tree runs from its prefix alone. Nothing in a
# tree without BV_SHARED_TEST_LIBS.
function(bv_install_shared_test_libraries)
  cmake_parse_arguments(I "" "DESTINATION;COMPONENT" "TARGETS" ${ARGN})
  if(NOT BV_SHARED_TEST_LIBS)
    return()
  endif()
  bv_shared_test_closure(libraries ${I_TARGETS})
  if(libraries)
    set_target_properties(${libraries} PROPERTIES INSTALL_RPATH "$ORIGIN")
    install(TARGETS ${libraries} LIBRARY DESTINATION ${I_DESTINATION} COMPONENT ${I_COMPONENT})
  endif()
endfunction()

# bv_share_archive(dep::name ARCHIVE): in a tree with BV_SHARED_TEST_LIBS, the
# third-party static library ARCHIVE of the interface dep::name becomes a
# shared library of its own, which every user loads. Linked into each of our
# shared libraries that uses it, a process would hold several copies, each
# with its own state (SDL's initialised subsystems, libsrtp's one-time
# initialisation), where the release links one.
function(bv_share_archive dep archive)
  if(NOT BV_SHARED_TEST_LIBS)
    return()
  endif()
  string(REPLACE "dep::" "bv_" name "${dep}")
  set(name ${name}_shared)
  set(source ${CMAKE_BINARY_DIR}/source-deps/${name}.c)
  # Written only when it changes, so that a new configuration relinks nothing.
  file(CONFIGURE OUTPUT ${source} CONTENT "/* ${archive} as a shared library: all of it comes from the archive. */
typedef int ${name}_is_the_archive;
")
  _add_library(${name} SHARED ${source})
  get_target_property(libs ${dep} INTERFACE_LINK_LIBRARIES)
  list(REMOVE_ITEM libs ${archive})
  target_link_libraries(${name} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${archive}>" PUBLIC ${libs})
  set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${BV_SHARED_LIBRARY_DIR} LINKER_LANGUAGE C)
  if(NOT BV_FUZZ)
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
  set_property(TARGET ${dep} PROPERTY INTERFACE_LINK_LIBRARIES ${name})
  # What the archive's own target hands on (its headers) stays with the interface.
  if(TARGET ${archive})
    foreach(property INTERFACE_INCLUDE_DIRECTORIES INTERFACE_COMPILE_DEFINITIONS INTERFACE_LINK_LIBRARIES)
      get_target_property(values ${archive} ${property})
      if(values)
        set_property(TARGET ${dep} APPEND PROPERTY ${property} ${values})
      endif()
    endforeach()
  endif()
  set_property(GLOBAL APPEND PROPERTY BV_SHARED_TEST_ARCHIVES ${name})
endfunction()
