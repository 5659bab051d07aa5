# The connection upgrade against js-libp2p: built with the unit tests, run
# with label "interop" inside a private network namespace.
if(PELLUM_TESTS AND NOT PELLUM_FUZZ AND TARGET pellum_p2p_secure)
  add_executable(pellum_secure_interop ${CMAKE_CURRENT_LIST_DIR}/secure_interop.cpp)
  target_link_libraries(pellum_secure_interop PRIVATE pellum_p2p_secure GTest::gtest GTest::gtest_main)
  target_include_directories(pellum_secure_interop PRIVATE ${PROJECT_SOURCE_DIR}/p2p/tests)
  target_compile_definitions(pellum_secure_interop PRIVATE PELLUM_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  pellum_test_program(pellum_secure_interop)
  add_test(NAME secure_interop
           COMMAND ${PROJECT_SOURCE_DIR}/tests/interop/netns-run timeout 110 $<TARGET_FILE:pellum_secure_interop>)
  set_tests_properties(secure_interop PROPERTIES LABELS interop TIMEOUT 120)
endif()
