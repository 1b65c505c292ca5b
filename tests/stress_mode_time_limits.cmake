# Read by ctest when it runs, after GoogleTest's list of a program's cases
# (tq_tests): with TQ_TERMINATION_ROUNDS set as the tests read it (a count
# from 1 to 100000), every termination test of the list gets tq_timeout plus
# tq_seconds_per_round for each round. Without it the limits stay as they are.
string(STRIP "$ENV{TQ_TERMINATION_ROUNDS}" tq_rounds)
if(tq_rounds MATCHES "^\\+?0*([1-9][0-9]*)$" AND CMAKE_MATCH_1 LESS_EQUAL 100000)
    set(tq_rounds ${CMAKE_MATCH_1})
    math(EXPR tq_limit "${tq_timeout} + ${tq_rounds} * ${tq_seconds_per_round}")
    foreach(tq_test IN LISTS tq_tests)
        if(tq_test MATCHES "TerminationAtRandom")
            set_tests_properties("${tq_test}" PROPERTIES TIMEOUT ${tq_limit})
        endif()
    endforeach()
endif()
