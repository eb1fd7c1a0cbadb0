# Installs the command-line assistants the connection tests drive, from the
# committed lockfile, into a folder of the user's cache named after the
# lockfile's digest: the plain and the sanitizer builds share one copy of
# these large packages, and a lockfile change gets a fresh folder.
# cmake -DSOURCE=<clients folder> -DDEST=<cache folder for this lockfile> -P ClientsInstall.cmake
file(MAKE_DIRECTORY ${DEST})
# Both builds may run their set-up at the same moment.
file(LOCK ${DEST}.lock GUARD PROCESS TIMEOUT 1800)
set(stamp ${DEST}/node_modules/.corvantile-lock)
file(READ ${SOURCE}/package-lock.json wanted)
if(EXISTS ${stamp})
  file(READ ${stamp} installed)
  if(installed STREQUAL wanted)
    return()
  endif()
endif()
file(COPY ${SOURCE}/package.json ${SOURCE}/package-lock.json DESTINATION ${DEST})
find_program(NPM npm REQUIRED)
execute_process(COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
  WORKING_DIRECTORY ${DEST} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "npm ci failed (${result})")
endif()
file(WRITE ${stamp} "${wanted}")
