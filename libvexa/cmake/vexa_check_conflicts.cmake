# Runs bison on a grammar and fails unless it reports exactly the expected
# numbers of shift/reduce and reduce/reduce conflicts; on success touches a
# stamp file.  Called by vexa_expect_conflicts (libvexa/CMakeLists.txt) as
#   cmake -DBISON=<bison> -DGRAMMAR=<file.y> -DSR=<n> -DRR=<n> -DOUT_DIR=<dir>
#         -DSTAMP=<file> -P vexa_check_conflicts.cmake
execute_process(
  COMMAND ${BISON} -Wno-other -o ${OUT_DIR}/conflicts.c ${GRAMMAR}
  RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "bison failed on ${GRAMMAR}:\n${err}")
endif()
set(found_sr 0)
set(found_rr 0)
if(err MATCHES "([0-9]+) shift/reduce conflict")
  set(found_sr ${CMAKE_MATCH_1})
endif()
if(err MATCHES "([0-9]+) reduce/reduce conflict")
  set(found_rr ${CMAKE_MATCH_1})
endif()
if(NOT found_sr EQUAL SR OR NOT found_rr EQUAL RR)
  message(FATAL_ERROR "${GRAMMAR}: ${found_sr} shift/reduce and ${found_rr} "
                      "reduce/reduce conflicts, expected ${SR} and ${RR}")
endif()
file(REMOVE ${OUT_DIR}/conflicts.c)
file(TOUCH ${STAMP})
