# Tests that use the stand-in cluster (tests/standin/cluster) register here.
#
# A build tree has environments of its own, never the machine's default one:
# their scratch folders are named after the build folder, so that two builds
# on one machine (the plain and the sanitizer build, two developers, the
# README's main job) never share an environment or take down another's.
# Every cluster test gets, from these functions only:
#   - its environment: TQ_STANDIN_STATE in the test's ENVIRONMENT;
#   - the environment's fixture, which brings it up before the first test
#     and always takes it down after the last one;
#   - the environment's resource lock, so that its tests run one at a time
#     (they share its knobs, databases and hosts);
#   - the label "cluster" (ctest -LE cluster runs everything else).
# Tests call the cluster through TQ_STANDIN_CLUSTER, which refuses to run
# without TQ_STANDIN_STATE, so a cluster test registered some other way fails
# at once instead of using or starting the default environment.
#
# The tests are dealt out over the environments in turn, so that the long
# suites run side by side.

set(TQ_STANDIN_ENVIRONMENTS 3)

string(MD5 tq_standin_tree_hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${tq_standin_tree_hash}" 0 12 tq_standin_tree_hash)
set(states)
foreach(index RANGE 1 ${TQ_STANDIN_ENVIRONMENTS})
    list(APPEND states "/tmp/tq_standin_${tq_standin_tree_hash}_${index}")
endforeach()
set(TQ_STANDIN_STATES "${states}" CACHE INTERNAL "scratch folders of this build tree's stand-in environments")
list(GET states 0 state)
set(TQ_STANDIN_STATE "${state}" CACHE INTERNAL "scratch folder of this build tree's first stand-in environment")
unset(states)
unset(state)

# Trees configured before the environments were numbered kept this one.
unset(TQ_STANDIN_ENVIRONMENT CACHE)

set(TQ_STANDIN_CLUSTER "${CMAKE_CURRENT_LIST_DIR}/tests/own_cluster")
set(tq_standin_dealing_script "${CMAKE_CURRENT_LIST_DIR}/cluster_test_environments.cmake")
set_property(GLOBAL PROPERTY tq_standin_next 0)

# The number (counted from 0) of the next registration, in OUT.
function(tq_next_cluster_registration out)
    get_property(next GLOBAL PROPERTY tq_standin_next)
    math(EXPR after "${next} + 1")
    set_property(GLOBAL PROPERTY tq_standin_next ${after})
    set(${out} ${next} PARENT_SCOPE)
endfunction()

# tq_add_cluster_test(NAME name TIMEOUT seconds COMMAND command...
#                     [EXTRA_ENVIRONMENT VAR=value...])
function(tq_add_cluster_test)
    cmake_parse_arguments(T "" "NAME;TIMEOUT" "COMMAND;EXTRA_ENVIRONMENT" ${ARGN})
    if(NOT T_NAME OR NOT T_TIMEOUT OR NOT T_COMMAND OR T_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "tq_add_cluster_test: NAME, TIMEOUT and COMMAND, and nothing else")
    endif()
    add_test(NAME ${T_NAME} COMMAND ${T_COMMAND})
    tq_next_cluster_registration(tq_turn)
    set(tq_tests "${T_NAME}")
    set(tq_states "${TQ_STANDIN_STATES}")
    include("${tq_standin_dealing_script}")
    set_tests_properties(${T_NAME} PROPERTIES LABELS cluster TIMEOUT ${T_TIMEOUT})
    if(T_EXTRA_ENVIRONMENT)
        set_property(TEST ${T_NAME} APPEND PROPERTY ENVIRONMENT ${T_EXTRA_ENVIRONMENT})
    endif()
endfunction()

# tq_discover_cluster_tests(target TIMEOUT seconds [SECONDS_PER_ROUND seconds]):
# every GoogleTest case of the target, one ctest test each. The cases are
# known only once the target is built, so a script that ctest reads after
# GoogleTest's list deals them out. SECONDS_PER_ROUND: the time each round
# of the target's termination tests adds to their limit in stress mode
# (tests/stress_mode.cmake).
function(tq_discover_cluster_tests target)
    cmake_parse_arguments(T "" "TIMEOUT;SECONDS_PER_ROUND" "" ${ARGN})
    if(NOT T_TIMEOUT OR T_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "tq_discover_cluster_tests: TIMEOUT, SECONDS_PER_ROUND, and nothing else")
    endif()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_LIST ${target}_cluster_tests
        PROPERTIES LABELS cluster TIMEOUT ${T_TIMEOUT})
    tq_next_cluster_registration(turn)
    set(dealing "${CMAKE_CURRENT_BINARY_DIR}/${target}_environments.cmake")
    file(WRITE "${dealing}"
        "set(tq_tests \"\${${target}_cluster_tests}\")\n"
        "set(tq_states \"${TQ_STANDIN_STATES}\")\n"
        "set(tq_turn ${turn})\n"
        "include(\"${tq_standin_dealing_script}\")\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${dealing}")
    if(T_SECONDS_PER_ROUND)
        tq_stress_time_limits(TESTS ${target}_cluster_tests TIMEOUT ${T_TIMEOUT}
            SECONDS_PER_ROUND ${T_SECONDS_PER_ROUND})
    endif()
endfunction()

# The fixture of every environment: standin_up_<index> brings it up fresh
# with the built program installed, standin_down_<index> takes it down and
# checks that nothing of it is left, even when tests failed.
function(tq_add_cluster_fixtures program)
    set(dir ${CMAKE_SOURCE_DIR}/tests/standin/tests)
    foreach(index RANGE 1 ${TQ_STANDIN_ENVIRONMENTS})
        math(EXPR position "${index} - 1")
        list(GET TQ_STANDIN_STATES ${position} state)
        set(properties
            RESOURCE_LOCK standin_cluster_${index}
            LABELS cluster
            ENVIRONMENT "TQ_STANDIN_STATE=${state}"
            TIMEOUT 300)
        add_test(NAME standin_up_${index} COMMAND ${dir}/setup.sh --program ${program})
        set_tests_properties(standin_up_${index} PROPERTIES ${properties} FIXTURES_SETUP standin_cluster_${index})
        add_test(NAME standin_down_${index} COMMAND ${dir}/teardown.sh)
        set_tests_properties(standin_down_${index} PROPERTIES ${properties} FIXTURES_CLEANUP standin_cluster_${index})
    endforeach()
endfunction()
