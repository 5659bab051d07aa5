# Our Kademlia against js-libp2p's kad-dht (this directory): the C++ node the
# script drives, the ctest entry that runs it in a private network
# namespace, and the js network (bench.mjs) that the lookup benchmark sets
# beside ours. Included from p2p/CMakeLists.txt after the kad module.
if(PELLUM_TESTS AND NOT PELLUM_FUZZ AND TARGET pellum_p2p_kad)
  pellum_test_peer(kad_interop_peer SOURCES ${CMAKE_CURRENT_LIST_DIR}/kad_peer.cpp LIBS pellum_p2p_kad)
  pellum_js_interop_test(kad_js_interop SCRIPT kad/dht.mjs SECONDS 175 TIMEOUT 180 COST 63
                         ARGS $<TARGET_FILE:kad_interop_peer>)

  # A hostile peer on our own stack (the kad module's private message
  # codec included) for the node tests in tests/interop/node.
  # p2p/tests: the dial counter it shares with the kad unit tests.
  pellum_test_peer(hostile_kad_peer SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostile_peer.cpp LIBS pellum_p2p_kad
                   INCLUDES ${PROJECT_SOURCE_DIR}/p2p/tests)

  # pellum-node against it (and against honest peers), in a private network
  # namespace where 10/8, 11/8 and 192.168/16 are local: every dial the
  # hostile peer steers lands where it counts, and 11.22.33.44 serves as a
  # public address. pellum-node is defined later (node/); the generator
  # expression finds it.
  add_test(NAME kad_node_hostile
           COMMAND ${PROJECT_SOURCE_DIR}/tests/interop/netns-run bash -c
                   "ip route add local 10.0.0.0/8 dev lo && ip route add local 11.0.0.0/8 dev lo && ip route add local 192.168.0.0/16 dev lo && exec timeout 110 \"$0\" \"$@\""
                   ${PROJECT_SOURCE_DIR}/tests/interop/node_modules/.bin/node
                   ${PROJECT_SOURCE_DIR}/tests/interop/kad/hostile.mjs
                   $<TARGET_FILE:hostile_kad_peer> $<TARGET_FILE:kad_interop_peer>)
  set_tests_properties(kad_node_hostile PROPERTIES LABELS interop TIMEOUT 120 COST 20
                       ENVIRONMENT "PELLUM_NODE_BIN=$<TARGET_FILE:pellum-node>")
  # The peers are handed over on the command line: the thread checker's
  # tree builds them with the node (or takes them from PELLUM_TEST_PEERS_FROM;
  # a dependency on an imported program is no dependency).
  add_dependencies(node_process_programs hostile_kad_peer kad_interop_peer)
endif()

if(TARGET kad_lookup_bench)
  target_compile_definitions(kad_lookup_bench PRIVATE PELLUM_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_link_libraries(kad_lookup_bench PRIVATE nlohmann_json::nlohmann_json)
endif()

# Our Kademlia against a hostile peer built on our own stack: in a private
# network namespace where 10/8, 11/8 and 192.168/16 are local, so that every
# dial the hostile peer steers lands where the test counts it, and
# 11.22.33.44 serves as a public address.
if(TARGET pellum_p2p_kad_tests)
  add_test(NAME kad_hostile_netns
           COMMAND ${PROJECT_SOURCE_DIR}/tests/interop/netns-run bash -c
                   "ip route add local 10.0.0.0/8 dev lo && ip route add local 11.0.0.0/8 dev lo && ip route add local 192.168.0.0/16 dev lo && exec env PELLUM_NETNS=1 timeout 170 \"$0\" --gtest_filter=KadHostilePeer.*"
                   $<TARGET_FILE:pellum_p2p_kad_tests>)
  set_tests_properties(kad_hostile_netns PROPERTIES LABELS unit TIMEOUT 180)
endif()
