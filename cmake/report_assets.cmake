# The report page carries its front-end framework and DOM library inline. Their minified files
# come from web/node_modules (installed by scripts/deps with `npm ci` from web/package-lock.json)
# and are turned into a generated source, rebuilt whenever one of them changes. Nothing of them
# is kept in the repository.

set(KESTROVIN_WEB_MODULES ${CMAKE_SOURCE_DIR}/web/node_modules)
set(KESTROVIN_REPORT_ASSET_FILES
    ${KESTROVIN_WEB_MODULES}/foundation-sites/dist/css/foundation.min.css
    ${KESTROVIN_WEB_MODULES}/jquery/dist/jquery.min.js
    ${KESTROVIN_WEB_MODULES}/foundation-sites/dist/js/foundation.min.js)

foreach(asset ${KESTROVIN_REPORT_ASSET_FILES})
  if(NOT EXISTS ${asset})
    message(FATAL_ERROR "kestrovin: ${asset} is missing: the report page's front-end files come from npm. "
                        "Run scripts/deps (it installs them into web/node_modules with `npm ci`), then build again.")
  endif()
endforeach()
# npm ci replaces the files; configure again when they go away, so the check above runs.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KESTROVIN_REPORT_ASSET_FILES})

list(GET KESTROVIN_REPORT_ASSET_FILES 0 _kestrovin_css)
list(GET KESTROVIN_REPORT_ASSET_FILES 1 _kestrovin_jquery)
list(GET KESTROVIN_REPORT_ASSET_FILES 2 _kestrovin_foundation)
set(KESTROVIN_REPORT_ASSETS_SOURCE ${CMAKE_BINARY_DIR}/generated/report_assets.cpp)
add_custom_command(
  OUTPUT ${KESTROVIN_REPORT_ASSETS_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${KESTROVIN_REPORT_ASSETS_SOURCE}
          -DFOUNDATION_CSS=${_kestrovin_css} -DJQUERY_JS=${_kestrovin_jquery} -DFOUNDATION_JS=${_kestrovin_foundation}
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_report_assets.cmake
  DEPENDS ${KESTROVIN_REPORT_ASSET_FILES} ${CMAKE_SOURCE_DIR}/cmake/embed_report_assets.cmake
  COMMENT "Embedding the report page's front-end files"
  VERBATIM)

# Compiled once and linked into both deliverables.
add_library(kestrovin_report_assets STATIC ${KESTROVIN_REPORT_ASSETS_SOURCE})
target_include_directories(kestrovin_report_assets PRIVATE ${CMAKE_SOURCE_DIR}/profiler)
target_compile_options(kestrovin_report_assets PRIVATE -fvisibility=hidden)
