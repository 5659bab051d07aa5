# Gossipsub features against js-libp2p peers: extended validation, explicit
# peering and signed peer records (features_*.mjs driving
# gossipsub_features_node). Included from interop.cmake.
if(PELLUM_TESTS AND NOT PELLUM_FUZZ AND TARGET pellum_p2p_gossipsub)
  add_executable(gossipsub_features_node ${CMAKE_CURRENT_LIST_DIR}/features_node.cpp)
  target_link_libraries(gossipsub_features_node PRIVATE pellum_p2p_gossipsub nlohmann_json::nlohmann_json)
  pellum_test_program(gossipsub_features_node)

  pellum_js_interop_test(gossipsub_js_features SCRIPT gossipsub/features_peering.mjs TIMEOUT 120
                         ARGS $<TARGET_FILE:gossipsub_features_node>)
endif()
