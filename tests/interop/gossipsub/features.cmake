# Gossipsub features against js-libp2p peers: extended validation, explicit
# peering and signed peer records (features_*.mjs driving
# gossipsub_features_node). Included from interop.cmake.
if(PELLUM_TESTS AND NOT PELLUM_FUZZ AND TARGET pellum_p2p_gossipsub)
  add_executable(gossipsub_features_node ${CMAKE_CURRENT_LIST_DIR}/features_node.cpp)
  target_link_libraries(gossipsub_features_node PRIVATE pellum_p2p_gossipsub nlohmann_json::nlohmann_json)
  pellum_warnings(gossipsub_features_node)

  add_test(NAME gossipsub_js_features
           COMMAND ${PROJECT_SOURCE_DIR}/tests/interop/netns-run
                   ${PROJECT_SOURCE_DIR}/tests/interop/node_modules/.bin/node
                   ${CMAKE_CURRENT_LIST_DIR}/features_peering.mjs $<TARGET_FILE:gossipsub_features_node>)
  set_tests_properties(gossipsub_js_features PROPERTIES LABELS interop TIMEOUT 120)
endif()
