# Cross build for Windows x86-64 with mingw-w64 (POSIX thread model).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QUVA_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUVA_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUVA_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${QUVA_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${QUVA_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Boost is header-only for us. The cross compiler must not see the host's
# /usr/include, so it gets a folder that holds only a link to the Boost headers.
set(QUVA_BOOST_SHIM ${CMAKE_BINARY_DIR}/boost-include)
if(NOT EXISTS ${QUVA_BOOST_SHIM}/boost)
  file(MAKE_DIRECTORY ${QUVA_BOOST_SHIM})
  file(CREATE_LINK /usr/include/boost ${QUVA_BOOST_SHIM}/boost SYMBOLIC)
endif()
set(QUVA_BOOST_INCLUDE ${QUVA_BOOST_SHIM} CACHE INTERNAL "")
