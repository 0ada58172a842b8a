# Test configuration: a release key pair made once in the build tree by a small native program.
# Only the build tree ever holds the seed.
set(test_key_dir "${CMAKE_BINARY_DIR}/test-keys")
if(NOT EXISTS "${test_key_dir}/release-public.txt")
  file(MAKE_DIRECTORY "${test_key_dir}")
  find_program(HOST_CC NAMES cc gcc REQUIRED NO_CMAKE_FIND_ROOT_PATH)
  execute_process(
    COMMAND "${HOST_CC}" -O2 -o "${test_key_dir}/make-test-keys" "${CMAKE_SOURCE_DIR}/scripts/make-test-keys.c" -lsodium
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "could not build the test key generator")
  endif()
  execute_process(COMMAND "${test_key_dir}/make-test-keys" "${test_key_dir}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "could not make the test release key pair")
  endif()
endif()
file(READ "${test_key_dir}/release-public.txt" test_public_key)
string(STRIP "${test_public_key}" test_public_key)
set(WENDRAKE_PUBLIC_KEY "${test_public_key}" CACHE STRING "" FORCE)
set(WENDRAKE_TEST_KEY_DIR "${test_key_dir}" CACHE INTERNAL "")
