# Platform choice and the third-party libraries of each target.
#
# Sources that touch the operating system come in pairs: name_win.cpp for Windows and
# name_posix.cpp for the Linux stand-in. crv_platform_sources() adds the right one.
if(WIN32)
  set(CRV_PLATFORM win)
else()
  set(CRV_PLATFORM posix)
endif()

function(crv_platform_sources target)
  foreach(stem IN LISTS ARGN)
    target_sources(${target} PRIVATE ${stem}_${CRV_PLATFORM}.cpp)
  endforeach()
endfunction()

find_package(Threads REQUIRED)

if(WIN32)
  # Header-only libraries reach the mingw compiler through a folder of links to just their
  # headers: putting /usr/include itself on the include path breaks the cross build.
  set(_sysinc ${CMAKE_BINARY_DIR}/sysinc)
  file(MAKE_DIRECTORY ${_sysinc})
  foreach(dir boost nlohmann)
    if(NOT EXISTS ${_sysinc}/${dir})
      file(CREATE_LINK /usr/include/${dir} ${_sysinc}/${dir} SYMBOLIC)
    endif()
  endforeach()
  add_library(crv_header_only INTERFACE)
  target_include_directories(crv_header_only SYSTEM INTERFACE ${_sysinc})
  target_compile_definitions(crv_header_only INTERFACE
    _WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN UNICODE _UNICODE
    BOOST_ASIO_NO_DEPRECATED)
  target_link_libraries(crv_header_only INTERFACE ws2_32 mswsock)

  if(NOT CRV_WIN_DEPS OR NOT EXISTS ${CRV_WIN_DEPS}/lib)
    message(FATAL_ERROR "CRV_WIN_DEPS must name the prefix made by scripts/build-win-deps")
  endif()
  add_library(crv_sodium STATIC IMPORTED GLOBAL)
  set_target_properties(crv_sodium PROPERTIES
    IMPORTED_LOCATION ${CRV_WIN_DEPS}/lib/libsodium.a
    INTERFACE_INCLUDE_DIRECTORIES ${CRV_WIN_DEPS}/include
    INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC)
  # Executables carry their runtime with them: no DLLs to copy next to them or the tests.
  add_link_options(-static -static-libgcc -static-libstdc++)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
  add_library(crv_sodium INTERFACE)
  target_link_libraries(crv_sodium INTERFACE PkgConfig::SODIUM)
  add_library(crv_header_only INTERFACE)
  target_compile_definitions(crv_header_only INTERFACE BOOST_ASIO_NO_DEPRECATED)
endif()
