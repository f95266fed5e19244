# Read by CPack before it packs (CPACK_PROJECT_CONFIG_FILE): without a
# SOURCE_DATE_EPOCH of the environment's, the date of the changelog's newest
# entry stamps every file and member of the package, so that two builds of one
# commit give the same bytes.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_KUV_SOURCE_DATE_EPOCH}")
endif()
