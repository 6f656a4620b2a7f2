# Build profiles: what the program knows about its service, fixed at build time.
#
# development (the default, used by `make run` and `make test`): the service is the
#   bundled demo service on loopback; a port and a pinned certificate for the service
#   host are allowed, and the development signing key is the default public key.
# release: only a host name and the release-signing public key; TLS is checked
#   against the system CA store, and the development key is refused.

set(QUENLO_BUILD_PROFILE "development" CACHE STRING "Build profile: development or release")
set_property(CACHE QUENLO_BUILD_PROFILE PROPERTY STRINGS development release)
set(QUENLO_SERVICE_HOST "" CACHE STRING "Host name of the web service")
# The program's own URL scheme: a link "<scheme>:/path?query" opens that page of the service
# in the window. A reversed domain name the program owns; by default the application id.
set(QUENLO_LINK_SCHEME "com.quenlo.desktop" CACHE STRING "URL scheme whose links open service pages in the window")
set(QUENLO_SERVICE_PORT "" CACHE STRING "Port of the service (development builds only; empty means 443)")
set(QUENLO_DEV_CERT "" CACHE FILEPATH "PEM certificate pinned for the service host (development builds only)")
set(QUENLO_UPDATER_PUBKEY "" CACHE STRING "Release-signing public key: Base64 of a minisign public key file (152 characters)")
set(QUENLO_VERSION "1.2.0" CACHE STRING "Version compiled into the program")
set(QUENLO_MAX_PACKAGE_MIB "256" CACHE STRING "Largest update package the updater downloads, in MiB")
if(NOT QUENLO_MAX_PACKAGE_MIB MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "QUENLO_MAX_PACKAGE_MIB must be a positive whole number of MiB")
endif()
set(QUENLO_UPDATE_MAX_UNPACKED_MIB "512" CACHE STRING "Largest total size an update package may unpack to, in MiB")
if(NOT QUENLO_UPDATE_MAX_UNPACKED_MIB MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "QUENLO_UPDATE_MAX_UNPACKED_MIB must be a positive whole number of MiB")
endif()

# Whether the release list (latest.json) must come with a valid detached signature
# (latest.json.minisig) and current "expires" and "sequence" fields. Always on in release
# builds; off by default in development builds, which QUENLO_REQUIRE_SIGNED_LIST=1 in the
# environment turns on at run time.
option(QUENLO_REQUIRE_SIGNED_MANIFEST "Require a signed, dated and numbered release list" OFF)

set(QUENLO_DEV_PUBKEY_FILE "${CMAKE_SOURCE_DIR}/tools/dev-keys/dev-updater-pubkey.txt")
file(READ "${QUENLO_DEV_PUBKEY_FILE}" QUENLO_DEV_PUBKEY)
string(STRIP "${QUENLO_DEV_PUBKEY}" QUENLO_DEV_PUBKEY)

set(QUENLO_DEMO_DEFAULT_PORT 47443)

if(QUENLO_BUILD_PROFILE STREQUAL "release")
  if(NOT QUENLO_SERVICE_PORT STREQUAL "")
    message(FATAL_ERROR "QUENLO_SERVICE_PORT is for development builds only; a release build talks to port 443")
  endif()
  if(NOT QUENLO_DEV_CERT STREQUAL "")
    message(FATAL_ERROR "QUENLO_DEV_CERT is for development builds only; a release build checks TLS against the system CA store")
  endif()
  if(QUENLO_SERVICE_HOST STREQUAL "")
    message(FATAL_ERROR "A release build needs QUENLO_SERVICE_HOST")
  endif()
  if(QUENLO_UPDATER_PUBKEY STREQUAL "")
    message(FATAL_ERROR "A release build needs QUENLO_UPDATER_PUBKEY")
  endif()
  if(QUENLO_UPDATER_PUBKEY STREQUAL QUENLO_DEV_PUBKEY)
    message(FATAL_ERROR "A release build refuses the development public key (tools/dev-keys)")
  endif()
  # A release build never takes an unsigned release list.
  set(QUENLO_REQUIRE_SIGNED_MANIFEST_VALUE 1)
  set(QUENLO_DEVELOPMENT_BUILD 0)
elseif(QUENLO_BUILD_PROFILE STREQUAL "development")
  if(QUENLO_SERVICE_HOST STREQUAL "")
    set(QUENLO_SERVICE_HOST "localhost" CACHE STRING "Host name of the web service" FORCE)
  endif()
  if(QUENLO_SERVICE_PORT STREQUAL "")
    set(QUENLO_SERVICE_PORT "${QUENLO_DEMO_DEFAULT_PORT}" CACHE STRING
        "Port of the service (development builds only; empty means 443)" FORCE)
  endif()
  if(QUENLO_UPDATER_PUBKEY STREQUAL "")
    set(QUENLO_UPDATER_PUBKEY "${QUENLO_DEV_PUBKEY}" CACHE STRING
        "Release-signing public key: Base64 of a minisign public key file (152 characters)" FORCE)
  endif()
  if(QUENLO_DEV_CERT STREQUAL "")
    # The demo service's certificate, made once per build folder.
    set(_cert_dir "${CMAKE_BINARY_DIR}/dev-cert")
    if(NOT EXISTS "${_cert_dir}/cert.pem")
      file(MAKE_DIRECTORY "${_cert_dir}")
      execute_process(
        COMMAND openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
                -days 3650 -subj "/CN=${QUENLO_SERVICE_HOST}"
                -addext "subjectAltName=DNS:${QUENLO_SERVICE_HOST},IP:127.0.0.1"
                -keyout "${_cert_dir}/key.pem" -out "${_cert_dir}/cert.pem"
        RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
      if(NOT _rc EQUAL 0)
        message(FATAL_ERROR "could not make the development certificate with openssl")
      endif()
    endif()
    set(QUENLO_DEV_CERT "${_cert_dir}/cert.pem" CACHE FILEPATH
        "PEM certificate pinned for the service host (development builds only)" FORCE)
  endif()
  if(QUENLO_REQUIRE_SIGNED_MANIFEST)
    set(QUENLO_REQUIRE_SIGNED_MANIFEST_VALUE 1)
  else()
    set(QUENLO_REQUIRE_SIGNED_MANIFEST_VALUE 0)
  endif()
  set(QUENLO_DEVELOPMENT_BUILD 1)
else()
  message(FATAL_ERROR "QUENLO_BUILD_PROFILE must be development or release")
endif()

# Form checks; the program checks the same forms again when it builds its context.
if(NOT QUENLO_SERVICE_HOST MATCHES "^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$")
  message(FATAL_ERROR "QUENLO_SERVICE_HOST must be a plain host name")
endif()
if(NOT QUENLO_LINK_SCHEME MATCHES "^[a-z][a-z0-9.+-]*\\.[a-z0-9.+-]*[a-z0-9]$")
  message(FATAL_ERROR "QUENLO_LINK_SCHEME must be a lower-case reversed domain name (com.example.app)")
endif()
if(NOT QUENLO_SERVICE_PORT STREQUAL "" AND NOT QUENLO_SERVICE_PORT MATCHES "^[0-9]+$")
  message(FATAL_ERROR "QUENLO_SERVICE_PORT must be a number")
endif()
string(LENGTH "${QUENLO_UPDATER_PUBKEY}" _len)
if(NOT _len EQUAL 152 OR NOT QUENLO_UPDATER_PUBKEY MATCHES "^[A-Za-z0-9+/]+$")
  message(FATAL_ERROR "QUENLO_UPDATER_PUBKEY must be the 152-character Base64 of a minisign public key file")
endif()
if(NOT QUENLO_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+")
  message(FATAL_ERROR "QUENLO_VERSION must be a semantic version")
endif()

set(QUENLO_DEV_CERT_PEM "")
if(QUENLO_DEVELOPMENT_BUILD AND NOT QUENLO_DEV_CERT STREQUAL "")
  file(READ "${QUENLO_DEV_CERT}" QUENLO_DEV_CERT_PEM)
endif()
if(QUENLO_DEVELOPMENT_BUILD)
  get_filename_component(QUENLO_DEV_CERT_DIR "${QUENLO_DEV_CERT}" DIRECTORY)
endif()

# quenlo_version_library(NAME STATIC|OBJECT VERSION [PUBKEY key]): a library defining
# quenlo::build::version() as VERSION and quenlo::build::updater_pubkey() as the key
# (QUENLO_UPDATER_PUBKEY unless PUBKEY names another, as a program that rotates it does). The libraries that need the version link the STATIC
# quenlo_version (QUENLO_VERSION). An executable that lists $<TARGET_OBJECTS:NAME> of an
# OBJECT one among its sources has that version instead: the linker takes an archive
# member only for a symbol still undefined, and the executable's own object defines it.
function(quenlo_version_library name type version)
  cmake_parse_arguments(ARG "" "PUBKEY" "" ${ARGN})
  if(NOT version MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+")
    message(FATAL_ERROR "${name}: ${version} is not a semantic version")
  endif()
  set(QUENLO_VERSION_TEXT "${version}")
  set(QUENLO_PUBKEY_TEXT "${QUENLO_UPDATER_PUBKEY}")
  if(ARG_PUBKEY)
    set(QUENLO_PUBKEY_TEXT "${ARG_PUBKEY}")
  endif()
  configure_file("${CMAKE_SOURCE_DIR}/cmake/version.cpp.in"
                 "${CMAKE_BINARY_DIR}/generated/version/${name}.cpp" @ONLY)
  add_library(${name} ${type} "${CMAKE_BINARY_DIR}/generated/version/${name}.cpp")
  target_link_libraries(${name} PRIVATE quenlo_flags)
endfunction()

configure_file("${CMAKE_SOURCE_DIR}/cmake/build_config.h.in"
               "${CMAKE_BINARY_DIR}/generated/quenlo/build_config.h" @ONLY)
