# tolva_add_library(<name> EXPORT_NAME <n> EXPORTS <list> VERSION_NODE <node> SOURCES <file>...)
#
# Compiles the sources once, with hidden visibility, into <name>_objects and
# makes of them the shared library <name> (lib<name>.so.0, with
# TOLVA_BUILD_SHARED) and the static library <name>_static (lib<name>.a, with
# TOLVA_BUILD_STATIC), also known as tolva::<n> and tolva::<n>_static.
#
# The shared library exports exactly the symbols of <list> (one a line), under
# the version node <node>, and binds its calls to its own functions inside
# itself: a program that defines a function under one of those names does not
# take over the library's own calls.  What the library calls but does not
# define (for libtolva, the tb_ services of its host) is still looked up when
# it is loaded, so a web server can supply it.

# The C++ runtime that a static link of these libraries needs when a C
# compiler drives it: what the C++ compiler links by itself and the C one not.
set(TOLVA_CXX_RUNTIME ${CMAKE_CXX_IMPLICIT_LINK_LIBRARIES})
list(REMOVE_ITEM TOLVA_CXX_RUNTIME ${CMAKE_C_IMPLICIT_LINK_LIBRARIES})
list(REMOVE_DUPLICATES TOLVA_CXX_RUNTIME)

function(tolva_add_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "EXPORT_NAME;EXPORTS;VERSION_NODE" "SOURCES")
  set(includes
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<BUILD_INTERFACE:${TOLVA_GENERATED_INCLUDE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

  add_library(${name}_objects OBJECT ${arg_SOURCES})
  set_target_properties(${name}_objects PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${name}_objects PRIVATE ${includes})
  target_link_libraries(${name}_objects PRIVATE tolva_common)

  # The linker version script, made from the list that the exports test
  # checks the library against.
  file(STRINGS ${arg_EXPORTS} symbols REGEX "^[A-Za-z_][A-Za-z0-9_]*$")
  list(JOIN symbols ";\n    " globals)
  file(RELATIVE_PATH list_name ${PROJECT_SOURCE_DIR} ${arg_EXPORTS})
  set(map ${PROJECT_BINARY_DIR}/${name}.map)
  file(CONFIGURE OUTPUT ${map} @ONLY
    CONTENT "/* Made from ${list_name} by the build. */\n${arg_VERSION_NODE} {\n  global:\n    ${globals};\n  local:\n    *;\n};\n")
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${arg_EXPORTS})

  if(TOLVA_BUILD_SHARED)
    add_library(${name} SHARED $<TARGET_OBJECTS:${name}_objects>)
    set_target_properties(${name} PROPERTIES
      VERSION ${PROJECT_VERSION} SOVERSION 0 EXPORT_NAME ${arg_EXPORT_NAME} LINK_DEPENDS ${map})
    target_link_options(${name} PRIVATE -Wl,--version-script=${map} -Wl,-Bsymbolic-functions)
    target_include_directories(${name} PUBLIC ${includes})
    add_library(tolva::${arg_EXPORT_NAME} ALIAS ${name})
  endif()

  if(TOLVA_BUILD_STATIC)
    add_library(${name}_static STATIC $<TARGET_OBJECTS:${name}_objects>)
    set_target_properties(${name}_static PROPERTIES OUTPUT_NAME ${name} EXPORT_NAME ${arg_EXPORT_NAME}_static)
    target_include_directories(${name}_static PUBLIC ${includes})
    target_link_libraries(${name}_static PRIVATE ${TOLVA_CXX_RUNTIME})
    add_library(tolva::${arg_EXPORT_NAME}_static ALIAS ${name}_static)
  endif()
endfunction()
