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
  set_property(GLOBAL APPEND PROPERTY WENDRAKE_BESIDE_COMMANDS
    "COMMAND;${CMAKE_COMMAND};-E;copy;$<TARGET_FILE:${target}>;${WENDRAKE_DIST_PLACEHOLDER}/")
  set_property(GLOBAL APPEND PROPERTY WENDRAKE_BESIDE_DEPENDS ${target})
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

# The Payload is laid out once, in the build tree; the list of its files (payload-list.cmake) is
# compiled into the installer, and every package copies that very folder, so the installer's list is
# the list of the package's Payload.
set(WENDRAKE_PAYLOAD_STAGE "${CMAKE_BINARY_DIR}/payload-stage")
set(WENDRAKE_PAYLOAD_LIST "${CMAKE_BINARY_DIR}/generated/payload-list.txt")

# The commands that lay the package out into `folder`.
function(wendrake_package_commands folder out)
  get_property(commands GLOBAL PROPERTY WENDRAKE_BESIDE_COMMANDS)
  string(REPLACE "${WENDRAKE_DIST_PLACEHOLDER}" "${folder}" commands "${commands}")
  set(${out}
    COMMAND "${CMAKE_COMMAND}" -E rm -rf "${folder}"
    COMMAND "${CMAKE_COMMAND}" -E copy_directory "${WENDRAKE_PAYLOAD_STAGE}/Payload" "${folder}/Payload"
    ${commands}
    COMMAND "${CMAKE_COMMAND}" -E copy "${CMAKE_SOURCE_DIR}/THIRD-PARTY-NOTICES.txt" "${folder}/"
    PARENT_SCOPE)
endfunction()

# What a package's layout depends on: the staged Payload with its list, and the installer.
function(wendrake_package_depends out)
  get_property(depends GLOBAL PROPERTY WENDRAKE_BESIDE_DEPENDS)
  set(${out} "${WENDRAKE_PAYLOAD_LIST}" wendrake_payload_list ${depends} "${CMAKE_SOURCE_DIR}/THIRD-PARTY-NOTICES.txt"
    PARENT_SCOPE)
endfunction()

# Called once at the end of the top-level list file, when every target has said what it ships.
function(wendrake_add_dist_target)
  get_property(shipped GLOBAL PROPERTY WENDRAKE_SHIPPED_COMMANDS)
  get_property(shipped_depends GLOBAL PROPERTY WENDRAKE_SHIPPED_DEPENDS)
  get_property(shipped_files GLOBAL PROPERTY WENDRAKE_SHIPPED_FILES)
  string(REPLACE "${WENDRAKE_DIST_PLACEHOLDER}" "${WENDRAKE_PAYLOAD_STAGE}" shipped "${shipped}")
  add_custom_command(OUTPUT "${WENDRAKE_PAYLOAD_LIST}"
    COMMAND "${CMAKE_COMMAND}" -E rm -rf "${WENDRAKE_PAYLOAD_STAGE}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${WENDRAKE_PAYLOAD_STAGE}/Payload/Resources"
    ${shipped}
    COMMAND "${CMAKE_COMMAND}" "-DPAYLOAD=${WENDRAKE_PAYLOAD_STAGE}/Payload" "-DOUTPUT=${WENDRAKE_PAYLOAD_LIST}"
      -P "${CMAKE_SOURCE_DIR}/cmake/payload-list.cmake"
    DEPENDS ${shipped_depends} ${shipped_files} "${WENDRAKE_RIME_DATA_STAMP}" "${CMAKE_SOURCE_DIR}/cmake/payload-list.cmake"
    COMMENT "Payload and its list in ${WENDRAKE_PAYLOAD_STAGE}"
    VERBATIM)
  add_custom_target(wendrake_payload_list DEPENDS "${WENDRAKE_PAYLOAD_LIST}")
  # The installer's resource script names the list; the resource compiler reads it.
  add_dependencies(WendrakeSetup wendrake_payload_list)
  set_source_files_properties("${CMAKE_BINARY_DIR}/generated/payload_list.rc" TARGET_DIRECTORY WendrakeSetup
    PROPERTIES OBJECT_DEPENDS "${WENDRAKE_PAYLOAD_LIST}")

  wendrake_package_commands("${WENDRAKE_DIST_DIR}" commands)
  wendrake_package_depends(depends)
  add_custom_target(dist
    ${commands}
    DEPENDS ${depends}
    COMMENT "Writing ${WENDRAKE_DIST_DIR}"
    VERBATIM)
endfunction()
