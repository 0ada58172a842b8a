# The `dist` target lays out dist/: Payload/ with every shipped file, WendrakeSetup.exe beside it, and
# the third-party notices. Targets and data join the Payload through these functions.
set(WENDRAKE_DIST_DIR "${CMAKE_SOURCE_DIR}/dist" CACHE PATH "Where the dist target writes the shippable files")

# wendrake_ship(<target>): the target's file goes into Payload/.
function(wendrake_ship target)
  set_property(GLOBAL APPEND PROPERTY WENDRAKE_SHIPPED_COMMANDS
    "COMMAND;${CMAKE_COMMAND};-E;copy;$<TARGET_FILE:${target}>;${WENDRAKE_DIST_DIR}/Payload/")
  set_property(GLOBAL APPEND PROPERTY WENDRAKE_SHIPPED_DEPENDS ${target})
endfunction()

# wendrake_ship_beside_payload(<target>): the target's file goes into dist/ itself, beside Payload/.
function(wendrake_ship_beside_payload target)
  set_property(GLOBAL APPEND PROPERTY WENDRAKE_SHIPPED_COMMANDS
    "COMMAND;${CMAKE_COMMAND};-E;copy;$<TARGET_FILE:${target}>;${WENDRAKE_DIST_DIR}/")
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
    "COMMAND;${CMAKE_COMMAND};-E;${copy};${source};${WENDRAKE_DIST_DIR}/Payload/${destination}")
  set_property(GLOBAL APPEND PROPERTY WENDRAKE_SHIPPED_DEPENDS ${producer})
endfunction()

# Called once at the end of the top-level list file, when every target has said what it ships.
function(wendrake_add_dist_target)
  get_property(commands GLOBAL PROPERTY WENDRAKE_SHIPPED_COMMANDS)
  get_property(depends GLOBAL PROPERTY WENDRAKE_SHIPPED_DEPENDS)
  add_custom_target(dist
    COMMAND "${CMAKE_COMMAND}" -E rm -rf "${WENDRAKE_DIST_DIR}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${WENDRAKE_DIST_DIR}/Payload/Resources"
    ${commands}
    COMMAND "${CMAKE_COMMAND}" -E copy "${CMAKE_SOURCE_DIR}/THIRD-PARTY-NOTICES.txt" "${WENDRAKE_DIST_DIR}/"
    DEPENDS ${depends}
    COMMENT "Writing ${WENDRAKE_DIST_DIR}"
    VERBATIM)
endfunction()
