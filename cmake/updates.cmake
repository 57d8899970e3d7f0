# Update settings the program and its tests share: the one installation
# that updates itself, the release key updates are checked against
# (BV_BUILD_UPDATE_KEY, 64 lowercase hex digits; empty accepts none) and, for
# tests, BV_TEST_UPDATE_KEY, the private half's PEM file when this build made
# its key itself.
set(BV_SUPPORTED_INSTALLATION "/usr/bin/brennvale" CACHE STRING "The one installed executable that updates itself")
set(BV_UPDATE_PUBLIC_KEY "" CACHE STRING "Release key for updates: 64 lowercase hex digits; empty accepts none")
unset(BV_TEST_UPDATE_KEY)
# A test build without a release key gets one of its own, made once per
# build tree, so that its end-to-end tests can offer the program a signed
# update. The private half stays in the build tree, owner-only; a build with
# a release key of its own, and every build without tests, carries no other.
set(BV_BUILD_UPDATE_KEY "${BV_UPDATE_PUBLIC_KEY}")
if(BV_TESTS AND BV_BUILD_UPDATE_KEY STREQUAL "")
  set(bv_key_dir ${CMAKE_BINARY_DIR}/update-test-key)
  set(BV_TEST_UPDATE_KEY ${bv_key_dir}/release.pem)
  if(NOT EXISTS ${BV_TEST_UPDATE_KEY})
    file(MAKE_DIRECTORY ${bv_key_dir})
    file(CHMOD ${bv_key_dir} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    execute_process(COMMAND openssl genpkey -algorithm ed25519 -out ${BV_TEST_UPDATE_KEY}
                    RESULT_VARIABLE bv_key_result ERROR_VARIABLE bv_key_error)
    if(NOT bv_key_result EQUAL 0)
      message(FATAL_ERROR "Cannot make the test build's release key: ${bv_key_error}")
    endif()
  endif()
  execute_process(COMMAND openssl pkey -in ${BV_TEST_UPDATE_KEY} -pubout -outform DER -out ${bv_key_dir}/release.der
                  RESULT_VARIABLE bv_key_result ERROR_VARIABLE bv_key_error)
  if(NOT bv_key_result EQUAL 0)
    message(FATAL_ERROR "Cannot read the test build's release key: ${bv_key_error}")
  endif()
  # The raw key is the last 32 bytes of its DER form.
  file(READ ${bv_key_dir}/release.der bv_key_der HEX)
  string(LENGTH "${bv_key_der}" bv_key_length)
  math(EXPR bv_key_start "${bv_key_length} - 64")
  string(SUBSTRING "${bv_key_der}" ${bv_key_start} 64 BV_BUILD_UPDATE_KEY)
  string(TOLOWER "${BV_BUILD_UPDATE_KEY}" BV_BUILD_UPDATE_KEY)
endif()
