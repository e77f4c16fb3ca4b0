# Cross build for Windows x64 with mingw-w64 (posix threads); tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TARNEL_MINGW x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${TARNEL_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARNEL_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${TARNEL_MINGW}-windres)
set(CMAKE_AR ${TARNEL_MINGW}-ar)
set(CMAKE_RANLIB ${TARNEL_MINGW}-ranlib)
set(CMAKE_DLLTOOL ${TARNEL_MINGW}-dlltool)

# Header-only Debian libraries and our static nghttp2 live in the staging folder (scripts/bootstrap).
if(DEFINED ENV{TARNEL_CACHE})
  set(TARNEL_CACHE $ENV{TARNEL_CACHE})
else()
  set(TARNEL_CACHE $ENV{HOME}/.cache/tarnel)
endif()
set(TARNEL_MINGW_STAGING ${TARNEL_CACHE}/mingw-staging)
set(CMAKE_FIND_ROOT_PATH /usr/${TARNEL_MINGW} ${TARNEL_MINGW_STAGING})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static runtime: otherwise the exe needs libstdc++-6.dll and friends (Wine exits 53 silently).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
# Beast objects overflow the COFF section limit without big-obj.
set(CMAKE_CXX_FLAGS_INIT "-Wa,-mbig-obj")

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
