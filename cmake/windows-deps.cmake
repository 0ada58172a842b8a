# rime.dll and libsodium.dll, built from source for Windows x64 by scripts/build-windows-deps.sh, which
# keeps them in a cache outside the build tree. The package ships them and the tests load them.
set(WENDRAKE_SOURCES "" CACHE PATH
  "Folder of the source archives that no package archive serves (empty: shared/sources beside the repository's folder)")

set(WENDRAKE_WINDOWS_DEPS "${CMAKE_BINARY_DIR}/windows-deps")
set(WENDRAKE_RIME_DLL "${WENDRAKE_WINDOWS_DEPS}/rime.dll")
set(WENDRAKE_SODIUM_DLL "${WENDRAKE_WINDOWS_DEPS}/libsodium.dll")
add_custom_command(
  OUTPUT "${WENDRAKE_RIME_DLL}" "${WENDRAKE_SODIUM_DLL}"
  COMMAND "${CMAKE_COMMAND}" -E env "WENDRAKE_SOURCES=${WENDRAKE_SOURCES}"
    bash "${CMAKE_SOURCE_DIR}/scripts/build-windows-deps.sh" "${WENDRAKE_WINDOWS_DEPS}"
  DEPENDS "${CMAKE_SOURCE_DIR}/scripts/build-windows-deps.sh"
    "${CMAKE_SOURCE_DIR}/scripts/patches/librime-shared-user-db.patch"
  COMMENT "rime.dll and libsodium.dll (built once per machine, then taken from the cache)"
  USES_TERMINAL
  VERBATIM)
add_custom_target(wendrake_windows_deps ALL DEPENDS "${WENDRAKE_RIME_DLL}" "${WENDRAKE_SODIUM_DLL}")
wendrake_ship_data("${WENDRAKE_RIME_DLL}" "rime.dll" wendrake_windows_deps)
wendrake_ship_data("${WENDRAKE_SODIUM_DLL}" "libsodium.dll" wendrake_windows_deps)
