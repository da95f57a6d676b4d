# Runs `npm ci` in WEB_DIR when node_modules is missing or was installed from
# another package-lock.json; touches STAMP when it did (or when STAMP is
# missing), so that the page is rebuilt only after an install. Several build folders share one
# node_modules, so the check and the install hold a lock.
set(lock_file "${WEB_DIR}/package-lock.json")
set(installed_stamp "${WEB_DIR}/node_modules/.lock-stamp")
# The guard lives outside the work tree, one per work tree.
string(SHA1 tree_key "${WEB_DIR}")
if(DEFINED ENV{TMPDIR})
  set(guard "$ENV{TMPDIR}/kalo-web-npm-${tree_key}.lock")
else()
  set(guard "/tmp/kalo-web-npm-${tree_key}.lock")
endif()

file(LOCK "${guard}" GUARD PROCESS TIMEOUT 900)

set(up_to_date FALSE)
if(EXISTS "${installed_stamp}")
  file(SHA256 "${lock_file}" lock_hash)
  file(SHA256 "${installed_stamp}" stamp_hash)
  if(lock_hash STREQUAL stamp_hash)
    set(up_to_date TRUE)
  endif()
endif()

# npm's download cache: the caller's when it names one (the test command points
# it into its temporary home), otherwise beside the stamp in the build folder,
# never in the home of whoever builds.
if(DEFINED ENV{npm_config_cache} AND NOT "$ENV{npm_config_cache}" STREQUAL "")
  set(npm_cache "$ENV{npm_config_cache}")
else()
  get_filename_component(stamp_dir "${STAMP}" DIRECTORY)
  set(npm_cache "${stamp_dir}/npm-cache")
endif()

if(NOT up_to_date)
  message(STATUS "npm ci in ${WEB_DIR}")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund --cache "${npm_cache}"
                  WORKING_DIRECTORY "${WEB_DIR}" RESULT_VARIABLE npm_result)
  if(NOT npm_result EQUAL 0)
    message(FATAL_ERROR "npm ci failed (${npm_result})")
  endif()
  file(COPY_FILE "${lock_file}" "${installed_stamp}")
  file(TOUCH "${STAMP}")
elseif(NOT EXISTS "${STAMP}")
  file(TOUCH "${STAMP}")
endif()

file(LOCK "${guard}" RELEASE)
