# The update-manifest test key of this build tree: an Ed25519 key pair made once with openssl
# into an owner-only folder of the build tree (never committed). The staging profile carries its
# public half; the testbed's update server signs with its private half.
set(TAV_UPDATE_TEST_KEY_DIR ${CMAKE_BINARY_DIR}/update-test-key)
if(NOT EXISTS ${TAV_UPDATE_TEST_KEY_DIR}/signing.seed OR NOT EXISTS ${TAV_UPDATE_TEST_KEY_DIR}/public.b64)
  find_program(TAV_OPENSSL openssl REQUIRED)
  execute_process(
    COMMAND sh -c "umask 077 && mkdir -p \"$0\" && chmod 700 \"$0\" && \"$1\" genpkey -algorithm ed25519 -out \"$0/signing.pem\" && \"$1\" pkey -in \"$0/signing.pem\" -outform DER | tail -c 32 > \"$0/signing.seed\" && \"$1\" pkey -in \"$0/signing.pem\" -pubout -outform DER | tail -c 32 | base64 > \"$0/public.b64\""
      ${TAV_UPDATE_TEST_KEY_DIR} ${TAV_OPENSSL}
    RESULT_VARIABLE _tav_key_rc)
  if(NOT _tav_key_rc EQUAL 0)
    message(FATAL_ERROR "could not make the update test key in ${TAV_UPDATE_TEST_KEY_DIR}")
  endif()
endif()
file(READ ${TAV_UPDATE_TEST_KEY_DIR}/public.b64 TAV_UPDATE_TEST_PUBLIC_KEY)
string(STRIP "${TAV_UPDATE_TEST_PUBLIC_KEY}" TAV_UPDATE_TEST_PUBLIC_KEY)
string(LENGTH "${TAV_UPDATE_TEST_PUBLIC_KEY}" _tav_key_len)
if(NOT _tav_key_len EQUAL 44)
  message(FATAL_ERROR "update test key ${TAV_UPDATE_TEST_KEY_DIR}/public.b64 is not 44 characters of base64")
endif()
