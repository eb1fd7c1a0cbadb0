# Installs the MCP test client from the committed lockfile into the build
# folder (npm ci), once per lockfile change, and copies the client scripts next
# to it so Node resolves the packages from there.
# cmake -DSOURCE=<mcp-client folder> -DDEST=<build folder> -P NpmInstall.cmake
file(MAKE_DIRECTORY ${DEST})
file(GLOB scripts ${SOURCE}/*.mjs)
file(COPY ${SOURCE}/package.json ${SOURCE}/package-lock.json ${scripts} DESTINATION ${DEST})

set(stamp ${DEST}/node_modules/.corvantile-lock)
file(READ ${SOURCE}/package-lock.json wanted)
if(EXISTS ${stamp})
  file(READ ${stamp} installed)
  if(installed STREQUAL wanted)
    return()
  endif()
endif()

find_program(NPM npm REQUIRED)
execute_process(COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
  WORKING_DIRECTORY ${DEST} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "npm ci failed (${result})")
endif()
file(WRITE ${stamp} "${wanted}")
