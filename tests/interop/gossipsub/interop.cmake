# Gossipsub against js-libp2p peers (this directory): the C++ node
# the scripts drive, the ctest entry that runs them in a private network
# namespace, and the wiring of the mesh benchmark (bench.mjs) into
# gossipsub_mesh_bench. Included from p2p/CMakeLists.txt after the gossipsub
# module.
if(NOT PELLUM_FUZZ AND TARGET pellum_p2p_gossipsub AND (PELLUM_TESTS OR TARGET gossipsub_mesh_bench))
  add_executable(gossipsub_interop_node ${CMAKE_CURRENT_LIST_DIR}/interop_node.cpp)
  target_link_libraries(gossipsub_interop_node PRIVATE pellum_p2p_gossipsub nlohmann_json::nlohmann_json)
  pellum_test_program(gossipsub_interop_node)
endif()

if(TARGET gossipsub_mesh_bench)
  target_compile_definitions(gossipsub_mesh_bench PRIVATE PELLUM_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                                          GOSSIPSUB_INTEROP_NODE="$<TARGET_FILE:gossipsub_interop_node>")
  target_link_libraries(gossipsub_mesh_bench PRIVATE nlohmann_json::nlohmann_json)
  add_dependencies(gossipsub_mesh_bench gossipsub_interop_node)
endif()

if(PELLUM_TESTS AND NOT PELLUM_FUZZ AND TARGET pellum_p2p_gossipsub)
  pellum_js_interop_test(gossipsub_js_interop SCRIPT gossipsub/mesh.mjs TIMEOUT 180
                         ARGS $<TARGET_FILE:gossipsub_interop_node>)
  # The same over QUIC, js-libp2p's QUIC transport on every js node.
  pellum_js_interop_test(gossipsub_js_interop_quic SCRIPT gossipsub/mesh.mjs TIMEOUT 180
                         ARGS $<TARGET_FILE:gossipsub_interop_node> quic)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/features.cmake OPTIONAL)
