# Third-party libraries. Header-only ones come from Debian for both builds (the cross build sees
# them through the staging folder that scripts/bootstrap prepares); compiled ones are Debian's on
# Linux and our own static builds for mingw.
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(CLI11 REQUIRED)
find_path(TL_EXPECTED_INCLUDE_DIR tl/expected.hpp REQUIRED)

find_path(NGHTTP2_INCLUDE_DIR nghttp2/nghttp2.h REQUIRED)
find_library(NGHTTP2_LIBRARY NAMES nghttp2 REQUIRED)

add_library(tarnel_deps INTERFACE)
target_include_directories(tarnel_deps SYSTEM INTERFACE ${Boost_INCLUDE_DIRS} ${TL_EXPECTED_INCLUDE_DIR}
                                                        ${NGHTTP2_INCLUDE_DIR})
target_link_libraries(tarnel_deps INTERFACE nlohmann_json::nlohmann_json CLI11::CLI11
                                            ${NGHTTP2_LIBRARY} Threads::Threads)
# Asio and Beast are compiled once (sandbox/src/network/asio_impl.cpp) instead of in every user.
target_compile_definitions(tarnel_deps INTERFACE BOOST_ASIO_SEPARATE_COMPILATION
                                                 BOOST_BEAST_SEPARATE_COMPILATION
                                                 BOOST_ASIO_NO_DEPRECATED)
if(WIN32)
  target_compile_definitions(tarnel_deps INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX
                                                   NGHTTP2_STATICLIB UNICODE _UNICODE)
  target_link_libraries(tarnel_deps INTERFACE ws2_32 mswsock bcrypt shell32 ole32)
else()
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  target_link_libraries(tarnel_deps INTERFACE OpenSSL::Crypto)
endif()

if(CMAKE_CROSSCOMPILING)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# Python interpreter of the integration tests: Debian's, which has python3-h2.
find_program(TARNEL_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
