# Our swarm against js-libp2p peers (this directory): the C++ peers the
# scripts drive, and the ctest entries that run them in a private network
# namespace. Included from p2p/CMakeLists.txt after the swarm module.
if(NOT PELLUM_FUZZ AND TARGET pellum_p2p_swarm AND (PELLUM_TESTS OR PELLUM_BENCH))
  # The /perf/1.0.0 peer (twin of perf.mjs): for the swarm benchmarks and the
  # bulk transfer test only, never part of the node.
  add_executable(swarm_perf_peer ${CMAKE_CURRENT_LIST_DIR}/perf_peer.cpp)
  target_link_libraries(swarm_perf_peer PRIVATE pellum_p2p_swarm)
  pellum_test_program(swarm_perf_peer)
  foreach(b swarm_bench idle_connections_bench quic_bench)
    if(TARGET ${b})
      target_compile_definitions(${b} PRIVATE PELLUM_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                              PELLUM_PERF_PEER="$<TARGET_FILE:swarm_perf_peer>")
      add_dependencies(${b} swarm_perf_peer)
    endif()
  endforeach()
  # The QUIC benchmark drives the same peer processes as the swarm's.
  if(TARGET quic_bench)
    target_include_directories(quic_bench PRIVATE ${PROJECT_SOURCE_DIR}/p2p/bench)
  endif()
endif()

if(PELLUM_TESTS AND NOT PELLUM_FUZZ AND TARGET pellum_p2p_swarm)
  add_executable(swarm_interop_peer ${CMAKE_CURRENT_LIST_DIR}/interop_peer.cpp)
  target_link_libraries(swarm_interop_peer PRIVATE pellum_p2p_swarm)
  target_include_directories(swarm_interop_peer PRIVATE ${PROJECT_SOURCE_DIR}/p2p/tests)
  pellum_test_program(swarm_interop_peer)
  pellum_js_interop_test(swarm_js_interop SCRIPT swarm/peers.mjs TIMEOUT 120 ARGS $<TARGET_FILE:swarm_interop_peer>)
  # The same over QUIC, js-libp2p's QUIC transport on both sides of it.
  pellum_js_interop_test(swarm_js_interop_quic SCRIPT swarm/peers.mjs TIMEOUT 120
                         ARGS $<TARGET_FILE:swarm_interop_peer> quic)
endif()

# 100 MiB on one stream between our swarm and js-libp2p, both ways, with the
# content checked by hash: over TCP, and over QUIC.
if(PELLUM_TESTS AND NOT PELLUM_FUZZ AND TARGET swarm_perf_peer)
  pellum_js_interop_test(swarm_js_bulk_transfer SCRIPT swarm/bulk.mjs SECONDS 110 TIMEOUT 120
                         ARGS $<TARGET_FILE:swarm_perf_peer>)
  pellum_js_interop_test(swarm_js_bulk_transfer_quic SCRIPT swarm/bulk.mjs SECONDS 110 TIMEOUT 120 COST 16
                         ARGS $<TARGET_FILE:swarm_perf_peer> quic)
endif()
