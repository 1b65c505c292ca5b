# Tests of the e-signature, remote-host and configuration-upgrade areas.
# Included from module/CMakeLists.txt; paths are relative to this file. Where
# a test runs an installed module, it is the probe module (tq_module_probe).
set(framework_areas_dir ${CMAKE_CURRENT_LIST_DIR})
set(framework_areas_definitions
    TQ_PROBE_BINARY="$<TARGET_FILE:tq_module_probe>"
    TQ_TEST_DATA="${framework_areas_dir}/data")

# Configuration upgrade: fixture files, and the installed module under a
# scratch root (needs root for the private mount namespace).
add_executable(module_config_upgrade_tests ${framework_areas_dir}/config_upgrade_test.cpp)
target_link_libraries(module_config_upgrade_tests PRIVATE module_test_support GTest::gtest_main)
target_compile_definitions(module_config_upgrade_tests PRIVATE ${framework_areas_definitions})
add_dependencies(module_config_upgrade_tests tq_module_probe)
gtest_discover_tests(module_config_upgrade_tests PROPERTIES TIMEOUT 120)

# E-signature: the parsers, writers and openssl checks here; the verify
# matrix inside the stand-in cluster, whose archiver stand-in answers --verify.
add_executable(module_esign_tests ${framework_areas_dir}/esign_test.cpp)
target_link_libraries(module_esign_tests PRIVATE module_test_support GTest::gtest_main)
target_compile_definitions(module_esign_tests PRIVATE ${framework_areas_definitions})
add_dependencies(module_esign_tests tq_module_probe)
gtest_discover_tests(module_esign_tests PROPERTIES TIMEOUT 120)

# These programs re-run themselves inside the stand-in cluster (its master
# host's view).
foreach(name esign_verify remote)
    add_executable(module_${name}_tests ${framework_areas_dir}/${name}_test.cpp
        ${framework_areas_dir}/cluster_test_main.cpp)
    target_link_libraries(module_${name}_tests PRIVATE module_test_support GTest::gtest)
    target_compile_definitions(module_${name}_tests PRIVATE ${framework_areas_definitions})
    tq_discover_cluster_tests(module_${name}_tests TIMEOUT 300)
endforeach()
