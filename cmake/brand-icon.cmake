# The brand icon: data/brand/wendrake.svg rendered at build time into one .ico (scripts/build-icon.sh,
# with Debian's rsvg-convert and icotool), never committed. wendrake_brand_icon(<target>) makes it
# icon resource 1 of a program or library: the first icon group, which Explorer, the shortcuts, the
# app list's DisplayIcon ("...,0") and the input switcher's icon index 0 all take.
find_program(WENDRAKE_RSVG_CONVERT rsvg-convert REQUIRED NO_CMAKE_FIND_ROOT_PATH)
find_program(WENDRAKE_ICOTOOL icotool REQUIRED NO_CMAKE_FIND_ROOT_PATH)

set(WENDRAKE_BRAND_ICON "${CMAKE_BINARY_DIR}/brand/Wendrake.ico")
add_custom_command(
  OUTPUT "${WENDRAKE_BRAND_ICON}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/brand"
  COMMAND bash "${CMAKE_SOURCE_DIR}/scripts/build-icon.sh" "${CMAKE_SOURCE_DIR}/data/brand/wendrake.svg"
    "${WENDRAKE_BRAND_ICON}"
  DEPENDS "${CMAKE_SOURCE_DIR}/scripts/build-icon.sh" "${CMAKE_SOURCE_DIR}/data/brand/wendrake.svg"
  COMMENT "Rendering the brand icon"
  VERBATIM)
add_custom_target(wendrake_brand_icon_file DEPENDS "${WENDRAKE_BRAND_ICON}")

set(WENDRAKE_BRAND_ICON_RC "${CMAKE_BINARY_DIR}/generated/brand_icon.rc")
file(CONFIGURE OUTPUT "${WENDRAKE_BRAND_ICON_RC}"
  CONTENT "// The brand icon, rendered at build time from data/brand/wendrake.svg.\n1 ICON \"${WENDRAKE_BRAND_ICON}\"\n")

function(wendrake_brand_icon target)
  target_sources(${target} PRIVATE "${WENDRAKE_BRAND_ICON_RC}")
  # Source properties belong to a directory: set where the target is.
  set_source_files_properties("${WENDRAKE_BRAND_ICON_RC}" TARGET_DIRECTORY ${target}
    PROPERTIES OBJECT_DEPENDS "${WENDRAKE_BRAND_ICON}")
  add_dependencies(${target} wendrake_brand_icon_file)
endfunction()
