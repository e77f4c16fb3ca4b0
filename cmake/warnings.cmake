# Project-wide warning flags; CI presets turn warnings into errors.
add_compile_options(-Wall -Wextra -Wpedantic)
if(TARNEL_WERROR)
  add_compile_options(-Werror)
endif()
# GCC 12 reports false -Wrestrict positives inside libstdc++'s std::string at -O3 (GCC bug 105329).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-restrict)
endif()
# GCC 12 pairs a coroutine frame's allocation with Asio's sized operator delete wrongly when it
# inlines enough of a coroutine, and reports -Wmismatched-new-delete (GCC bug 109224).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-mismatched-new-delete)
endif()
