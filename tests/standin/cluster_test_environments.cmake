# Read by ctest after GoogleTest's list of a cluster test program's cases,
# and by tq_add_cluster_test for its one test (tq_tests): gives each test the
# next environment in turn (tq_turn, counted from 0, over the folders in
# tq_states), with its fixture and lock.
list(LENGTH tq_states tq_count)
foreach(tq_test IN LISTS tq_tests)
    math(EXPR tq_position "${tq_turn} % ${tq_count}")
    math(EXPR tq_index "${tq_position} + 1")
    list(GET tq_states ${tq_position} tq_state)
    set_tests_properties("${tq_test}" PROPERTIES
        FIXTURES_REQUIRED standin_cluster_${tq_index}
        RESOURCE_LOCK standin_cluster_${tq_index}
        ENVIRONMENT "TQ_STANDIN_STATE=${tq_state}")
    math(EXPR tq_turn "${tq_turn} + 1")
endforeach()
