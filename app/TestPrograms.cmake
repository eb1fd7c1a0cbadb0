# Programs only the test suite starts; included from app/CMakeLists.txt in test
# builds with fault points compiled in.

# ---- The next release: the desktop program once more, one release newer ----
# Only the unit that reports the program's version and release sequence is
# compiled again; every other object is the one the normal program links, so
# the two programs differ in nothing else.
set(CORVANTILE_NEXT_VERSION "0.3.0")
set(CORVANTILE_NEXT_SEQUENCE 3)

add_library(corvantile_products_next_version OBJECT ${PROJECT_SOURCE_DIR}/core/products/MacUpdates.cpp)
set_target_properties(corvantile_products_next_version PROPERTIES AUTOMOC OFF)
target_link_libraries(corvantile_products_next_version PRIVATE corvantile_products ICU::uc ICU::i18n OpenSSL::Crypto)
target_compile_definitions(corvantile_products_next_version PRIVATE
  CORVANTILE_BUILD_VERSION="${CORVANTILE_NEXT_VERSION}" CORVANTILE_BUILD_SEQUENCE=${CORVANTILE_NEXT_SEQUENCE})

# The object comes before the libraries on the link line and defines every
# symbol of the library's own MacUpdates object, which is therefore never taken.
add_executable(CorvantileNext main.cpp $<TARGET_OBJECTS:corvantile_products_next_version>)
target_link_libraries(CorvantileNext PRIVATE corvantile_app_screens)

# Its bundle, laid out and sealed like an installed one (same bridge, same
# payload), and the release package the test service offers: a ZIP archive
# holding Corvantile.app, named as the release manifest names it.
set(next_root ${PROJECT_BINARY_DIR}/test-programs/next)
set(next_bundle ${next_root}/package/Corvantile.app)
set(next_package ${next_root}/Corvantile-Mac-${CORVANTILE_NEXT_VERSION}-x64.zip)
file(CONFIGURE OUTPUT ${next_root}/Info.json @ONLY CONTENT [[{
  "CFBundleExecutable": "Corvantile",
  "CFBundleIdentifier": "ai.corvantile.desktop",
  "CFBundleName": "Corvantile",
  "CorvantileVersion": "@CORVANTILE_NEXT_VERSION@"
}
]])
add_custom_command(
  OUTPUT ${next_package}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${next_root}/package ${next_package}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${next_bundle}/Contents/MacOS
  # Without debug information the package stays well below the largest size a
  # release manifest may announce.
  COMMAND ${CMAKE_OBJCOPY} --strip-debug $<TARGET_FILE:CorvantileNext> ${next_bundle}/Contents/MacOS/Corvantile
  COMMAND ${CMAKE_OBJCOPY} --strip-debug $<TARGET_FILE:CorvantileBridge> ${next_bundle}/Contents/MacOS/CorvantileBridge
  COMMAND ${CMAKE_COMMAND} -E copy ${next_root}/Info.json ${next_bundle}/Contents/Info.json
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${PROJECT_SOURCE_DIR}/resources/Payload
          ${next_bundle}/Contents/Resources/Payload
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CORVANTILE_GENERATED_PAYLOAD}
          ${next_bundle}/Contents/Resources/Payload
  COMMAND corvantile-bundle-tool seal ${next_bundle}
  COMMAND corvantile-bundle-tool zip ${next_root}/package ${next_package}
  DEPENDS CorvantileNext CorvantileBridge corvantile-bundle-tool ${next_root}/Info.json
  COMMENT "Assembling the next release's Corvantile.app and its package"
  VERBATIM)
add_custom_target(corvantile_next_package DEPENDS ${next_package})
add_dependencies(corvantile_next_package corvantile_product_payload compatibility_skill_manifest)

set(CORVANTILE_NEXT_BUNDLE ${next_bundle} CACHE INTERNAL "The next release's bundle, as packed")
set(CORVANTILE_NEXT_PACKAGE ${next_package} CACHE INTERNAL "The next release's package")
