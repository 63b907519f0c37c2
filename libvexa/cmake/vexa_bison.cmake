# Runs bison on one grammar and checks its automaton against pinned counts.
#
#   cmake -DBISON=<exe> -DSRC=<file.y> -DOUT=<file.cpp> -DHDR=<file.h>
#         [-DFLAGS=<list>] -DEXPECT_SR=<n> -DEXPECT_RR=<n> -DSTATES=<n>
#         -P vexa_bison.cmake
#
# Bison's own %expect cannot pin reduce/reduce conflicts of a deterministic
# parser (%expect-rr is for GLR only, and %expect makes any of them an
# error), yet the detectors' grammars resolve some on purpose by rule
# order.  So the counts are checked here: the shift/reduce and
# reduce/reduce conflicts bison reports, and the states of its report
# (<file.cpp>.output).  Any difference fails the build.

execute_process(
  COMMAND ${BISON} --no-lines ${FLAGS} --report=state --report-file=${OUT}.output
          --header=${HDR} -o ${OUT} ${SRC}
  RESULT_VARIABLE rc
  ERROR_VARIABLE err)

set(sr 0)
set(rr 0)
if(err MATCHES "([0-9]+) shift/reduce conflicts?")
  set(sr ${CMAKE_MATCH_1})
endif()
if(err MATCHES "([0-9]+) reduce/reduce conflicts?")
  set(rr ${CMAKE_MATCH_1})
endif()
# What bison says beyond the conflict counts is shown as it stands.
string(REGEX REPLACE "[^\n]*(shift/reduce conflicts?|reduce/reduce conflicts?|-Wcounterexamples)[^\n]*\n?" "" rest "${err}")
if(NOT rest STREQUAL "")
  message("${rest}")
endif()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "bison failed on ${SRC}")
endif()

file(STRINGS ${OUT}.output state_lines REGEX "^State [0-9]+$")
list(LENGTH state_lines states)

if(NOT sr EQUAL EXPECT_SR OR NOT rr EQUAL EXPECT_RR OR NOT states EQUAL STATES)
  file(REMOVE ${OUT} ${HDR})
  message(FATAL_ERROR
    "${SRC}: ${sr} shift/reduce and ${rr} reduce/reduce conflicts, ${states} states; "
    "pinned: ${EXPECT_SR}, ${EXPECT_RR}, ${STATES} (see ${OUT}.output)")
endif()
