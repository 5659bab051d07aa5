# Circuit relay v2 between pellum-node processes and js-libp2p peers
# (@libp2p/circuit-relay-v2), both ways, inside a private network namespace;
# bounded in time. Included from node/CMakeLists.txt, after
# node/interop.cmake, whose pellum_node_process_test it uses.
if(PELLUM_TESTS AND NOT PELLUM_FUZZ AND TARGET pellum-node)
  pellum_node_process_test(relay_js_interop SCRIPT relay/relay.mjs)
endif()
