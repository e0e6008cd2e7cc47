# libssh, built statically from Debian's source package with our patches by
# scripts/build-libssh (which reuses an earlier build), as the target qs_libssh.
set(QS_THIRD_PARTY_DIR "${PROJECT_SOURCE_DIR}/build/third_party" CACHE PATH
    "Where third-party libraries built from source are kept")

execute_process(
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/build-libssh ${QS_THIRD_PARTY_DIR}
  OUTPUT_VARIABLE QS_LIBSSH_PREFIX
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE qs_libssh_rc)
if(NOT qs_libssh_rc EQUAL 0 OR NOT EXISTS "${QS_LIBSSH_PREFIX}/lib/libssh.a")
  message(FATAL_ERROR "scripts/build-libssh failed (${qs_libssh_rc})")
endif()
# Re-run when a patch changes or one is added (the folder's time changes).
file(GLOB qs_libssh_patches ${PROJECT_SOURCE_DIR}/third_party/libssh/*.patch)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/third_party/libssh ${qs_libssh_patches})

find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
add_library(qs_libssh STATIC IMPORTED GLOBAL)
set_target_properties(qs_libssh PROPERTIES
  IMPORTED_LOCATION "${QS_LIBSSH_PREFIX}/lib/libssh.a"
  INTERFACE_INCLUDE_DIRECTORIES "${QS_LIBSSH_PREFIX}/include"
  INTERFACE_COMPILE_DEFINITIONS LIBSSH_STATIC
  INTERFACE_LINK_LIBRARIES "OpenSSL::Crypto;ZLIB::ZLIB;Threads::Threads")
