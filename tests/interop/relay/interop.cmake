# Circuit relay v2 between pellum-node processes and js-libp2p peers
# (@libp2p/circuit-relay-v2), both ways, inside a private network namespace;
# bounded in time. Included from node/CMakeLists.txt.
if(PELLUM_TESTS AND NOT PELLUM_FUZZ AND TARGET pellum-node)
  add_test(NAME relay_js_interop
           COMMAND ${PROJECT_SOURCE_DIR}/tests/interop/netns-run timeout 110
                   ${PROJECT_SOURCE_DIR}/tests/interop/node_modules/.bin/node
                   ${PROJECT_SOURCE_DIR}/tests/interop/relay/relay.mjs)
  set_tests_properties(relay_js_interop PROPERTIES LABELS "interop;node_process" TIMEOUT 120
                       ENVIRONMENT "PELLUM_NODE_BIN=$<TARGET_FILE:pellum-node>")
endif()
