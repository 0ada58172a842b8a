# nlohmann json is header-only and comes from the build machine. The cross build must not see the host's
# other headers, so a folder in the build tree holds only a link to the nlohmann folder.
find_path(WENDRAKE_JSON_INCLUDE nlohmann/json.hpp PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(WENDRAKE_JSON_DIR "${CMAKE_BINARY_DIR}/third_party/json")
file(MAKE_DIRECTORY "${WENDRAKE_JSON_DIR}")
file(CREATE_LINK "${WENDRAKE_JSON_INCLUDE}/nlohmann" "${WENDRAKE_JSON_DIR}/nlohmann" SYMBOLIC)
add_library(wendrake_json INTERFACE)
target_include_directories(wendrake_json SYSTEM INTERFACE "${WENDRAKE_JSON_DIR}")
