# heightprobe: the node height probe; its entry is heightprobe.cpp at the
# repository root.
add_executable(heightprobe ${PROJECT_SOURCE_DIR}/heightprobe.cpp)
target_include_directories(heightprobe PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(heightprobe PRIVATE utility PkgConfig::CURL)

# The probe's node address is fixed, so its tests run the stand-in node on
# that port and must not overlap.
if(POOL_TESTS)
  add_executable(heightprobe_test ${PROJECT_SOURCE_DIR}/tests/tools/heightprobe_test.cpp)
  target_include_directories(heightprobe_test PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(heightprobe_test PRIVATE testsupport GTest::gtest GTest::gtest_main
    Threads::Threads)
  target_compile_definitions(heightprobe_test PRIVATE
    HEIGHTPROBE_BIN="$<TARGET_FILE:heightprobe>")
  add_dependencies(heightprobe_test heightprobe)
  gtest_discover_tests(heightprobe_test
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT 300 RESOURCE_LOCK node_port_16610)
endif()
