# The `dist` target lays out dist/: Payload/ with every shipped file, WendrakeSetup.exe beside it, and
# the third-party notices. Targets and data join the Payload through these functions. The commands name
# the folder by a placeholder, so that a test build lays out the same package into its own tree too.
set(WENDRAKE_DIST_DIR "${CMAKE_SOURCE_DIR}/dist" CACHE PATH "Where the dist target writes the shippable files")
set(WENDRAKE_DIST_PLACEHOLDER "@WENDRAKE_PACKAGE_FOLDER@")

# wendrake_ship(<target>): the target's file goes into Payload/.
function(wendrake_ship target)
  set_property(GLOBAL APPEND PROPERTY WENDRAKE_SHIPPED_COMMANDS
    "COMMAND;${CMAKE_COMMAND};-E;copy;$<TARGET_FILE:${target}>;${WENDRAKE_DIST_PLACEHOLDER}/Payload/")
  set_property(GLOBAL APPEND PROPERTY WENDRAKE_SHIPPED_DEPENDS ${target})
endfunction()

# wendrake_ship_beside_payload(<target>): the target's file goes into dist/ itself, beside Payload/.
function(wendrake_ship_beside_payload target)
  set_property(GLOBAL APPEND PROPERTY WENDRAKE_SHIPPED_COMMANDS
    "COMMAND;${CMAKE_COMMAND};-E;copy;$<TARGET_FILE:${target}>;${WENDRAKE_DIST_PLACEHOLDER}/")
  set_property(GLOBAL APPEND PROPERTY WENDRAKE_SHIPPED_DEPENDS ${target})
endfunction()

# wendrake_ship_data(<built file or folder> <destination below Payload/> <target that builds it>)
function(wendrake_ship_data source destination producer)
  if(source MATCHES "/$")
    set(copy copy_directory)
  else()
    set(copy copy)
  endif()
  set_property(GLOBAL APPEND PROPERTY WENDRAKE_SHIPPED_COMMANDS
    "COMMAND;${CMAKE_COMMAND};-E;${copy};${source};${WENDRAKE_DIST_PLACEHOLDER}/Payload/${destination}")
  set_property(GLOBAL APPEND PROPERTY WENDRAKE_SHIPPED_DEPENDS ${producer})
  if(NOT copy STREQUAL copy_directory)
    set_property(GLOBAL APPEND PROPERTY WENDRAKE_SHIPPED_FILES "${source}")
  endif()
endfunction()

# The commands that lay the package out into `folder`.
function(wendrake_package_commands folder out)
  get_property(commands GLOBAL PROPERTY WENDRAKE_SHIPPED_COMMANDS)
  string(REPLACE "${WENDRAKE_DIST_PLACEHOLDER}" "${folder}" commands "${commands}")
  set(${out}
    COMMAND "${CMAKE_COMMAND}" -E rm -rf "${folder}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${folder}/Payload/Resources"
    ${commands}
    COMMAND "${CMAKE_COMMAND}" -E copy "${CMAKE_SOURCE_DIR}/THIRD-PARTY-NOTICES.txt" "${folder}/"
    PARENT_SCOPE)
endfunction()

# Called once at the end of the top-level list file, when every target has said what it ships.
function(wendrake_add_dist_target)
  get_property(depends GLOBAL PROPERTY WENDRAKE_SHIPPED_DEPENDS)
  wendrake_package_commands("${WENDRAKE_DIST_DIR}" commands)
  add_custom_target(dist
    ${commands}
    DEPENDS ${depends}
    COMMENT "Writing ${WENDRAKE_DIST_DIR}"
    VERBATIM)
endfunction()
