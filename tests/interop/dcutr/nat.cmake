# Hole punching through real NATs with pellum-node processes (nat.mjs): a
# relay, NAT routers and the hosts behind them, each a network namespace of
# the test's own inside the private one netns-run makes; bounded in time.
# Included from node/CMakeLists.txt.
if(PELLUM_TESTS AND NOT PELLUM_FUZZ AND TARGET pellum-node)
  add_test(NAME dcutr_nat_interop
           COMMAND ${PROJECT_SOURCE_DIR}/tests/interop/netns-run timeout 210
                   ${PROJECT_SOURCE_DIR}/tests/interop/node_modules/.bin/node
                   ${CMAKE_CURRENT_LIST_DIR}/nat.mjs $<TARGET_FILE:pellum-node>)
  set_tests_properties(dcutr_nat_interop PROPERTIES LABELS interop TIMEOUT 220)
endif()
