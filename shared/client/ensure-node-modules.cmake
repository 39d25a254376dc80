# Installs the locked npm packages when node_modules is missing or older than package-lock.json.
# Run with -DDIR=<package directory> -DNPM=<npm executable>.
set(marker "${DIR}/node_modules/.package-lock.json")
set(need_install FALSE)
if(NOT EXISTS "${marker}")
  set(need_install TRUE)
elseif("${DIR}/package-lock.json" IS_NEWER_THAN "${marker}")
  set(need_install TRUE)
endif()
if(need_install)
  message(STATUS "npm ci in ${DIR}")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund
                  WORKING_DIRECTORY "${DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${DIR}")
  endif()
  # npm ci keeps the lock file's time stamp on the marker only when nothing changed; touch it so the
  # next build does not install again.
  file(TOUCH "${marker}")
endif()
