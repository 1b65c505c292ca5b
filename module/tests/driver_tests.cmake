# The command line and driver tests: a scripted module run under a scratch
# root (tests/tools/private_root), so /opt/telvinor is the test's own.
add_executable(module_driver_tests ${CMAKE_CURRENT_LIST_DIR}/driver_test.cpp)
target_link_libraries(module_driver_tests PRIVATE module_test_support GTest::gtest_main)
add_test(NAME module_driver_tests
    COMMAND ${CMAKE_SOURCE_DIR}/tests/tools/private_root ${CMAKE_CURRENT_BINARY_DIR}/driver_root
            $<TARGET_FILE:module_driver_tests>)
set_tests_properties(module_driver_tests PROPERTIES TIMEOUT 120)
