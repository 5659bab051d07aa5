# Gossipsub against js-libp2p peers (this directory): the C++ node
# the scripts drive, and the ctest entry that runs them in a private network
# namespace. Included from p2p/CMakeLists.txt after the gossipsub module.
if(PELLUM_TESTS AND NOT PELLUM_FUZZ AND TARGET pellum_p2p_gossipsub)
  add_executable(gossipsub_interop_node ${CMAKE_CURRENT_LIST_DIR}/interop_node.cpp)
  target_link_libraries(gossipsub_interop_node PRIVATE pellum_p2p_gossipsub nlohmann_json::nlohmann_json)
  pellum_warnings(gossipsub_interop_node)
  add_test(NAME gossipsub_js_interop
           COMMAND ${PROJECT_SOURCE_DIR}/tests/interop/netns-run
                   ${PROJECT_SOURCE_DIR}/tests/interop/node_modules/.bin/node
                   ${PROJECT_SOURCE_DIR}/tests/interop/gossipsub/mesh.mjs $<TARGET_FILE:gossipsub_interop_node>)
  set_tests_properties(gossipsub_js_interop PROPERTIES LABELS interop TIMEOUT 180)
endif()
