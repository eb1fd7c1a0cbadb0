# Install rules for the self-contained application folder Corvantile.app:
#
#   Corvantile.app/Contents/Info.json                 identifier and version
#   Corvantile.app/Contents/MacOS/Corvantile          the desktop program
#   Corvantile.app/Contents/MacOS/CorvantileBridge    the command-line bridge
#   Corvantile.app/Contents/Resources/Payload/...     key file, workspace template,
#                                                     built-in products and list
#   Corvantile.app/Contents/Seal.json                 written last, over all of it
#
# `cmake --install <build> --prefix <dir>` produces <dir>/Corvantile.app.

if(NOT TARGET corvantile-bundle-tool)
  return()
endif()

set(CORVANTILE_APP Corvantile.app)

if(TARGET Corvantile)
  install(TARGETS Corvantile RUNTIME DESTINATION ${CORVANTILE_APP}/Contents/MacOS)
endif()
if(TARGET CorvantileBridge)
  install(TARGETS CorvantileBridge RUNTIME DESTINATION ${CORVANTILE_APP}/Contents/MacOS)
endif()

install(FILES ${PROJECT_BINARY_DIR}/resources/Info.json DESTINATION ${CORVANTILE_APP}/Contents)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/resources/Payload/
  DESTINATION ${CORVANTILE_APP}/Contents/Resources/Payload
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(DIRECTORY ${CORVANTILE_GENERATED_PAYLOAD}/
  DESTINATION ${CORVANTILE_APP}/Contents/Resources/Payload
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The seal covers exactly what was installed above, so it runs last.
install(CODE "
  set(bundle \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CORVANTILE_APP}\")
  execute_process(COMMAND \"$<TARGET_FILE:corvantile-bundle-tool>\" seal \"\${bundle}\" RESULT_VARIABLE sealed)
  if(NOT sealed EQUAL 0)
    message(FATAL_ERROR \"Sealing \${bundle} failed\")
  endif()
  message(STATUS \"Sealed: \${bundle}\")
")
