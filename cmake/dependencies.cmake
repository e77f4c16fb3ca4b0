# Third-party libraries. Header-only ones come from Debian for both builds (the cross build sees
# them through the staging folder that scripts/bootstrap prepares); compiled ones are Debian's on
# Linux and our own static builds for mingw.
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(CLI11 REQUIRED)
find_path(TL_EXPECTED_INCLUDE_DIR tl/expected.hpp REQUIRED)

find_path(NGHTTP2_INCLUDE_DIR nghttp2/nghttp2.h REQUIRED)
# Static archives on both platforms: on Linux each shared library costs tarnelsandbox a mapping,
# relocations and page faults at every start, and it starts twice per sandboxed command.
find_library(NGHTTP2_ARCHIVE NAMES libnghttp2.a REQUIRED)

add_library(tarnel_deps INTERFACE)
target_include_directories(tarnel_deps SYSTEM INTERFACE ${Boost_INCLUDE_DIRS} ${TL_EXPECTED_INCLUDE_DIR}
                                                        ${NGHTTP2_INCLUDE_DIR})
target_link_libraries(tarnel_deps INTERFACE nlohmann_json::nlohmann_json CLI11::CLI11
                                            ${NGHTTP2_ARCHIVE} Threads::Threads)
# Asio and Beast are compiled once (sandbox/src/platform/asio_impl.cpp) instead of in every user.
target_compile_definitions(tarnel_deps INTERFACE BOOST_ASIO_SEPARATE_COMPILATION
                                                 BOOST_BEAST_SEPARATE_COMPILATION
                                                 BOOST_ASIO_NO_DEPRECATED)
if(WIN32)
  target_compile_definitions(tarnel_deps INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX
                                                   NGHTTP2_STATICLIB UNICODE _UNICODE)
  target_link_libraries(tarnel_deps INTERFACE ws2_32 mswsock bcrypt shell32 ole32)
else()
  find_path(OPENSSL_INCLUDE_DIR openssl/sha.h REQUIRED)
  find_library(CRYPTO_ARCHIVE NAMES libcrypto.a REQUIRED)
  target_include_directories(tarnel_deps SYSTEM INTERFACE ${OPENSSL_INCLUDE_DIR})
  target_link_libraries(tarnel_deps INTERFACE ${CRYPTO_ARCHIVE} ${CMAKE_DL_LIBS})
endif()

if(CMAKE_CROSSCOMPILING)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# Python interpreter of the integration tests: Debian's, which has python3-h2.
find_program(TARNEL_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
