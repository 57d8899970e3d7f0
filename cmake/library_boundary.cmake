# The application reaches the media library only through its shared library
# `sorvane`. These helpers list what each application target really links
# (static libraries transitively, a shared library's own dependencies not,
# since they stay inside it) so a test can fail on any sorvane_* internal
# target that creeps into the link.

# Every build-system target defined in `dir` and below.
function(bv_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(child ${children})
    bv_targets_below(${child} child_targets)
    list(APPEND targets ${child_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The target names in a link-library list, with the generator expressions
# that wrap them ($<LINK_ONLY:x>, $<LINK_LIBRARY:FEATURE,x>) taken off.
function(bv_link_items_to_targets items out)
  set(result "")
  foreach(item ${items})
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
    string(REGEX REPLACE "^\\$<LINK_LIBRARY:[A-Za-z_]+,(.*)>$" "\\1" item "${item}")
    # Links added from another directory come between scope markers.
    if(item STREQUAL "" OR item MATCHES "^::@")
      continue()
    endif()
    if(TARGET ${item})
      list(APPEND result ${item})
    elseif(item MATCHES "sorvane_")
      # Hidden in an expression this walk does not evaluate: keep it visible.
      list(APPEND result "${item}")
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# The targets `target` links against, transitively through static and
# interface libraries (and the static ones a test tree builds as shared,
# shared_test_libs.cmake: the walk is of the release's links).
function(bv_link_closure target out)
  get_property(as_shared GLOBAL PROPERTY BV_SHARED_TEST_LIBRARIES)
  set(seen "")
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue current)
    if(current IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${current})
    if(NOT TARGET ${current})
      continue()
    endif()
    get_target_property(type ${current} TYPE)
    set(items "")
    get_target_property(iface ${current} INTERFACE_LINK_LIBRARIES)
    if(iface)
      list(APPEND items ${iface})
    endif()
    get_target_property(imported ${current} IMPORTED)
    # A static library's own links land in its user's link; an executable's
    # or module's are what the check is about. A shared library keeps its
    # private links to itself.
    if(NOT imported AND (current STREQUAL target OR type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "OBJECT_LIBRARY"
                         OR current IN_LIST as_shared))
      get_target_property(direct ${current} LINK_LIBRARIES)
      if(direct)
        list(APPEND items ${direct})
      endif()
    endif()
    bv_link_items_to_targets("${items}" deps)
    list(APPEND queue ${deps})
  endwhile()
  list(REMOVE_ITEM seen ${target})
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Writes `file` with one line per application target that builds a binary:
# "<target>: <linked target> ...", for the boundary test to read.
function(bv_write_application_links dir file)
  bv_targets_below(${dir} targets)
  get_property(as_shared GLOBAL PROPERTY BV_SHARED_TEST_LIBRARIES)
  set(lines "")
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$" AND NOT t IN_LIST as_shared)
      bv_link_closure(${t} closure)
      list(JOIN closure " " joined)
      string(APPEND lines "${t}: ${joined}\n")
    endif()
  endforeach()
  file(WRITE ${file} "${lines}")
endfunction()
