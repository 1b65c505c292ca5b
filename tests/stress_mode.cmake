# The termination tests' stress mode: TQ_TERMINATION_ROUNDS, read when the
# tests run, sets how many rounds a test named *TerminationAtRandom* runs, so
# its time limit must grow with that count. ctest reads the environment only
# when it runs, never when the tree is configured: a script that ctest reads
# after GoogleTest's list of a program's cases sets the limits then.

set(tq_stress_mode_script "${CMAKE_CURRENT_LIST_DIR}/stress_mode_time_limits.cmake")

# tq_stress_time_limits(TESTS list-variable TIMEOUT seconds SECONDS_PER_ROUND seconds):
# in stress mode, each termination test of the list (the variable GoogleTest's
# discovery sets) gets TIMEOUT plus SECONDS_PER_ROUND for every round.
function(tq_stress_time_limits)
    cmake_parse_arguments(T "" "TESTS;TIMEOUT;SECONDS_PER_ROUND" "" ${ARGN})
    if(NOT T_TESTS OR NOT T_TIMEOUT OR NOT T_SECONDS_PER_ROUND OR T_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "tq_stress_time_limits: TESTS, TIMEOUT and SECONDS_PER_ROUND, and nothing else")
    endif()
    set(script "${CMAKE_CURRENT_BINARY_DIR}/${T_TESTS}_stress_time_limits.cmake")
    file(WRITE "${script}"
        "set(tq_tests \"\${${T_TESTS}}\")\n"
        "set(tq_timeout ${T_TIMEOUT})\n"
        "set(tq_seconds_per_round ${T_SECONDS_PER_ROUND})\n"
        "include(\"${tq_stress_mode_script}\")\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()
