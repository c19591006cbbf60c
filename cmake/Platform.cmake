# Platform choice and the third-party libraries of each target.
#
# Sources that touch the operating system come in pairs: name_win.cpp for Windows and
# name_posix.cpp for the Linux stand-in; crv_glob_sources() below picks the right one.
if(WIN32)
  set(CRV_PLATFORM win)
else()
  set(CRV_PLATFORM posix)
endif()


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
  # Asio picks its thread class by whether <pthread.h> came first in a translation unit (the
  # mingw C++ library includes it from <thread> and <mutex>). Two choices in one program break
  # the one definition rule: an io_context made with one class was joined as the other, with
  # garbage handles. Every translation unit makes the same choice.
  add_compile_definitions(BOOST_ASIO_HAS_PTHREADS=1)
  add_library(crv_header_only INTERFACE)
  target_include_directories(crv_header_only SYSTEM INTERFACE ${_sysinc})
  target_compile_definitions(crv_header_only INTERFACE
    _WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN UNICODE _UNICODE
    BOOST_ASIO_NO_DEPRECATED)
  target_link_libraries(crv_header_only INTERFACE ws2_32 mswsock)

  # The prefix that scripts/build-win-deps makes; when CRV_WIN_DEPS is not given (a plain
  # `cmake --preset windows`), the one that the script of this checkout builds by default.
  if(NOT CRV_WIN_DEPS)
    execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/build-win-deps --print-prefix
      OUTPUT_VARIABLE _default_prefix OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    set(CRV_WIN_DEPS ${_default_prefix} CACHE PATH
      "Prefix of the cross-built Windows libraries (scripts/build-win-deps)" FORCE)
  endif()
  if(NOT EXISTS ${CRV_WIN_DEPS}/lib)
    message(FATAL_ERROR "CRV_WIN_DEPS (\"${CRV_WIN_DEPS}\") is not built: run scripts/build-win-deps")
  endif()
  # The static libraries of the prefix, one imported target each:
  # crv_win_dep(<target> <library file> [INCLUDES dirs...] [DEFINES defs...] [LIBS libs...]).
  function(crv_win_dep target file)
    cmake_parse_arguments(D "" "" "INCLUDES;DEFINES;LIBS" ${ARGN})
    if(NOT EXISTS ${CRV_WIN_DEPS}/lib/${file})
      message(FATAL_ERROR "${CRV_WIN_DEPS}/lib/${file} is missing: rerun scripts/build-win-deps")
    endif()
    add_library(${target} STATIC IMPORTED GLOBAL)
    set_target_properties(${target} PROPERTIES
      IMPORTED_LOCATION ${CRV_WIN_DEPS}/lib/${file}
      INTERFACE_INCLUDE_DIRECTORIES "${CRV_WIN_DEPS}/include;${D_INCLUDES}"
      INTERFACE_COMPILE_DEFINITIONS "${D_DEFINES}"
      INTERFACE_LINK_LIBRARIES "${D_LIBS}")
  endfunction()
  crv_win_dep(crv_sodium libsodium.a DEFINES SODIUM_STATIC LIBS advapi32)
  # <opus.h> as on Linux, where pkg-config names include/opus.
  crv_win_dep(crv_opus libopus.a INCLUDES ${CRV_WIN_DEPS}/include/opus)
  crv_win_dep(crv_openh264 libopenh264.a)
  # The brotli decoder alone: the page's assets are stored compressed in the executable.
  crv_win_dep(crv_brotlicommon libbrotlicommon.a)
  crv_win_dep(crv_brotlidec libbrotlidec.a LIBS crv_brotlicommon)
  # OpenSSL for the agent's HTTPS client; libcrypto needs Windows' sockets, certificate store and
  # random generator.
  crv_win_dep(crv_openssl_crypto libcrypto.a LIBS ws2_32 crypt32 bcrypt advapi32 user32)
  crv_win_dep(crv_openssl libssl.a LIBS crv_openssl_crypto)
  # Libraries of the prefix described by pkg-config files, linked whole: each static library's
  # private dependencies too (--static), in one group, since static libraries of the GStreamer
  # stack refer to each other in both directions.
  # crv_win_pkg(<target> MODULES modules... [DEFINES defs...]).
  function(crv_win_pkg target)
    cmake_parse_arguments(P "" "" "MODULES;DEFINES" ${ARGN})
    set(pkg_env ${CMAKE_COMMAND} -E env --unset=PKG_CONFIG_PATH
      "PKG_CONFIG_LIBDIR=${CRV_WIN_DEPS}/lib/pkgconfig:${CRV_WIN_DEPS}/lib/gstreamer-1.0/pkgconfig:/usr/x86_64-w64-mingw32/lib/pkgconfig")
    execute_process(COMMAND ${pkg_env} pkg-config --static --cflags-only-I ${P_MODULES}
      OUTPUT_VARIABLE cflags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "pkg-config ${P_MODULES} in ${CRV_WIN_DEPS}: ${err}rerun scripts/build-win-deps")
    endif()
    execute_process(COMMAND ${pkg_env} pkg-config --static --libs ${P_MODULES}
      OUTPUT_VARIABLE libs OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(cflags UNIX_COMMAND "${cflags}")
    list(TRANSFORM cflags REPLACE "^-I" "")
    add_library(${target} INTERFACE)
    target_include_directories(${target} SYSTEM INTERFACE ${cflags})
    target_compile_definitions(${target} INTERFACE ${P_DEFINES})
    target_link_libraries(${target} INTERFACE "-Wl,--start-group ${libs} -Wl,--end-group")
  endfunction()
  # Executables carry their runtime with them: no DLLs to copy next to them or the tests.
  add_link_options(-static -static-libgcc -static-libstdc++)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
  pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
  pkg_check_modules(OPENH264 REQUIRED IMPORTED_TARGET openh264)
  pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
  add_library(crv_sodium INTERFACE)
  target_link_libraries(crv_sodium INTERFACE PkgConfig::SODIUM)
  add_library(crv_opus INTERFACE)
  target_link_libraries(crv_opus INTERFACE PkgConfig::OPUS)
  add_library(crv_openh264 INTERFACE)
  target_link_libraries(crv_openh264 INTERFACE PkgConfig::OPENH264)
  add_library(crv_brotlidec INTERFACE)
  target_link_libraries(crv_brotlidec INTERFACE PkgConfig::BROTLIDEC)
  add_library(crv_header_only INTERFACE)
  target_compile_definitions(crv_header_only INTERFACE BOOST_ASIO_NO_DEPRECATED)
endif()

# Sources of a folder: every .cpp except tests, fuzz targets and the other platform's files
# (name_win.cpp, name_posix.cpp; likewise name_win_test.cpp and name_posix_test.cpp).
# Sets <out_var> to the library sources and <out_var>_TESTS to the *_test.cpp files.
function(crv_glob_sources out_var dir)
  file(GLOB all CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(lib)
  set(tests)
  foreach(f IN LISTS all)
    get_filename_component(name ${f} NAME_WE)
    if(name MATCHES "_(win|posix)_test$")
      if(name MATCHES "_${CRV_PLATFORM}_test$")
        list(APPEND tests ${f})
      endif()
    elseif(name MATCHES "_test$")
      list(APPEND tests ${f})
    elseif(name MATCHES "_fuzz$")
      continue()
    elseif(name MATCHES "_(win|posix)$")
      if(name MATCHES "_${CRV_PLATFORM}$")
        list(APPEND lib ${f})
      endif()
    else()
      list(APPEND lib ${f})
    endif()
  endforeach()
  set(${out_var} ${lib} PARENT_SCOPE)
  set(${out_var}_TESTS ${tests} PARENT_SCOPE)
endfunction()
