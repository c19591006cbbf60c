# The web page, built with npm (Vite) and embedded brotli-compressed as crv_web_assets.
# Included from bin/crv-veltrin/CMakeLists.txt. The build runs again when a page source, the
# package lock or the installed packages change; `scripts/install-deps` installs the packages.
find_program(CRV_NPM npm REQUIRED)
find_program(CRV_NODE node REQUIRED)

set(web_dir ${CMAKE_CURRENT_LIST_DIR})
set(web_out ${CMAKE_CURRENT_BINARY_DIR}/web)
file(GLOB_RECURSE web_sources CONFIGURE_DEPENDS ${web_dir}/src/*)
set(web_inputs ${web_sources} ${web_dir}/index.html ${web_dir}/vite.config.js ${web_dir}/package.json
  ${web_dir}/package-lock.json ${web_dir}/embed.mjs)
if(EXISTS ${web_dir}/node_modules/.package-lock.json)
  list(APPEND web_inputs ${web_dir}/node_modules/.package-lock.json)
else()
  message(WARNING "${web_dir}/node_modules is missing: run scripts/install-deps before building")
endif()

add_custom_command(
  OUTPUT ${web_out}/embedded_assets_data.cpp
  COMMAND ${CRV_NPM} run --silent build -- --outDir ${web_out}/dist --emptyOutDir --logLevel warn
  COMMAND ${CRV_NODE} ${web_dir}/embed.mjs ${web_out}/dist ${web_out}/embedded_assets_data.cpp
  WORKING_DIRECTORY ${web_dir}
  DEPENDS ${web_inputs}
  COMMENT "Building the web page and its asset table"
  VERBATIM)

add_library(crv_web_assets STATIC ${web_out}/embedded_assets_data.cpp ${web_dir}/embedded_assets.cpp)
target_include_directories(crv_web_assets PUBLIC ${CMAKE_SOURCE_DIR}/bin)
target_link_libraries(crv_web_assets PRIVATE crv_brotlidec)

crv_add_test(NAME crv_web_assets_test
  SOURCES ${web_dir}/embedded_assets_test.cpp ${web_dir}/embedded_assets_decode_test.cpp
  LIBS crv_web_assets)
