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
# The long suites run side by side, each in an environment of its own:
# a test program names its environment (1 to TQ_STANDIN_ENVIRONMENTS).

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

# The scratch folder of environment INDEX, in OUT.
function(tq_standin_state out index)
    if(NOT index MATCHES "^[0-9]+$" OR index LESS 1 OR index GREATER TQ_STANDIN_ENVIRONMENTS)
        message(FATAL_ERROR "stand-in environment ${index}: there are environments 1 to ${TQ_STANDIN_ENVIRONMENTS}")
    endif()
    math(EXPR position "${index} - 1")
    list(GET TQ_STANDIN_STATES ${position} state)
    set(${out} "${state}" PARENT_SCOPE)
endfunction()

# The properties of a test that uses environment INDEX, in OUT.
function(tq_cluster_test_properties out index)
    tq_standin_state(state ${index})
    set(${out}
        FIXTURES_REQUIRED standin_cluster_${index}
        RESOURCE_LOCK standin_cluster_${index}
        LABELS cluster
        ENVIRONMENT "TQ_STANDIN_STATE=${state}"
        PARENT_SCOPE)
endfunction()

# tq_add_cluster_test(NAME name ENVIRONMENT index TIMEOUT seconds
#                     COMMAND command... [EXTRA_ENVIRONMENT VAR=value...])
function(tq_add_cluster_test)
    cmake_parse_arguments(T "" "NAME;ENVIRONMENT;TIMEOUT" "COMMAND;EXTRA_ENVIRONMENT" ${ARGN})
    if(NOT T_NAME OR NOT T_ENVIRONMENT OR NOT T_TIMEOUT OR NOT T_COMMAND OR T_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "tq_add_cluster_test: NAME, ENVIRONMENT, TIMEOUT and COMMAND, and nothing else")
    endif()
    tq_cluster_test_properties(properties ${T_ENVIRONMENT})
    add_test(NAME ${T_NAME} COMMAND ${T_COMMAND})
    set_tests_properties(${T_NAME} PROPERTIES ${properties} TIMEOUT ${T_TIMEOUT})
    if(T_EXTRA_ENVIRONMENT)
        set_property(TEST ${T_NAME} APPEND PROPERTY ENVIRONMENT ${T_EXTRA_ENVIRONMENT})
    endif()
endfunction()

# tq_discover_cluster_tests(target ENVIRONMENT index TIMEOUT seconds): every
# GoogleTest case of the target, one ctest test each.
function(tq_discover_cluster_tests target)
    cmake_parse_arguments(T "" "ENVIRONMENT;TIMEOUT" "" ${ARGN})
    if(NOT T_ENVIRONMENT OR NOT T_TIMEOUT OR T_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "tq_discover_cluster_tests: ENVIRONMENT and TIMEOUT, and nothing else")
    endif()
    tq_cluster_test_properties(properties ${T_ENVIRONMENT})
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties} TIMEOUT ${T_TIMEOUT})
endfunction()

# The fixture of every environment: standin_up_<index> brings it up fresh
# with the built program installed, standin_down_<index> takes it down and
# checks that nothing of it is left, even when tests failed.
function(tq_add_cluster_fixtures program)
    set(dir ${CMAKE_SOURCE_DIR}/tests/standin/tests)
    foreach(index RANGE 1 ${TQ_STANDIN_ENVIRONMENTS})
        tq_standin_state(state ${index})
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
