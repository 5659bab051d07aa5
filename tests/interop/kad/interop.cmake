# Our Kademlia against js-libp2p's kad-dht (this directory): the C++ node the
# script drives, the ctest entry that runs it in a private network
# namespace, and the js network (bench.mjs) that the lookup benchmark sets
# beside ours. Included from p2p/CMakeLists.txt after the kad module.
if(PELLUM_TESTS AND NOT PELLUM_FUZZ AND TARGET pellum_p2p_kad)
  add_executable(kad_interop_peer ${CMAKE_CURRENT_LIST_DIR}/kad_peer.cpp)
  target_link_libraries(kad_interop_peer PRIVATE pellum_p2p_kad)
  pellum_warnings(kad_interop_peer)
  add_test(NAME kad_js_interop
           COMMAND ${PROJECT_SOURCE_DIR}/tests/interop/netns-run timeout 175
                   ${PROJECT_SOURCE_DIR}/tests/interop/node_modules/.bin/node
                   ${PROJECT_SOURCE_DIR}/tests/interop/kad/dht.mjs $<TARGET_FILE:kad_interop_peer>)
  set_tests_properties(kad_js_interop PROPERTIES LABELS interop TIMEOUT 180)
endif()

if(TARGET kad_lookup_bench)
  target_compile_definitions(kad_lookup_bench PRIVATE PELLUM_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_link_libraries(kad_lookup_bench PRIVATE nlohmann_json::nlohmann_json)
endif()
