# pellum-node processes on loopback, with each other and with a js-libp2p
# peer, inside a private network namespace; bounded in time.
# Half-open QUIC handshakes by the dozen a second, for the flood test and
# the flood benchmark.
if((PELLUM_TESTS OR PELLUM_BENCH) AND NOT PELLUM_FUZZ AND TARGET pellum-node)
  add_executable(quic_handshake_flood ${CMAKE_CURRENT_LIST_DIR}/quic_handshake_flood.cpp)
  target_link_libraries(quic_handshake_flood PRIVATE pellum_p2p_quic)
  pellum_warnings(quic_handshake_flood)
endif()

if(PELLUM_TESTS AND NOT PELLUM_FUZZ AND TARGET pellum-node)
  set(node_js ${PROJECT_SOURCE_DIR}/tests/interop/node_modules/.bin/node)
  foreach(case mesh flush stall crash)
    add_test(NAME node_process_${case}
             COMMAND ${PROJECT_SOURCE_DIR}/tests/interop/netns-run timeout 110 ${node_js}
                     ${PROJECT_SOURCE_DIR}/tests/interop/node/mesh.mjs ${case})
    set_tests_properties(node_process_${case} PROPERTIES LABELS "interop;node_process" TIMEOUT 120
                         ENVIRONMENT "PELLUM_NODE_BIN=$<TARGET_FILE:pellum-node>")
  endforeach()
  # QUIC both ways with a QUIC-only js-libp2p peer, under a flood of
  # half-open handshakes, and after a crowd of them.
  foreach(case inbound outbound flood crowd)
    add_test(NAME node_process_quic_${case}
             COMMAND ${PROJECT_SOURCE_DIR}/tests/interop/netns-run timeout 110 ${node_js}
                     ${PROJECT_SOURCE_DIR}/tests/interop/node/quic.mjs ${case})
    set_tests_properties(node_process_quic_${case} PROPERTIES LABELS "interop;node_process" TIMEOUT 120
                         ENVIRONMENT "PELLUM_NODE_BIN=$<TARGET_FILE:pellum-node>;PELLUM_QUIC_FLOOD_BIN=$<TARGET_FILE:quic_handshake_flood>")
  endforeach()
  foreach(script jspeer verdicts blobs epoch workspace api_load rebound)
    add_test(NAME node_process_${script}
             COMMAND ${PROJECT_SOURCE_DIR}/tests/interop/netns-run timeout 110 ${node_js}
                     ${PROJECT_SOURCE_DIR}/tests/interop/node/${script}.mjs)
    set_tests_properties(node_process_${script} PROPERTIES LABELS "interop;node_process" TIMEOUT 120
                         ENVIRONMENT "PELLUM_NODE_BIN=$<TARGET_FILE:pellum-node>")
  endforeach()
  # The epoch test moves the nodes' clocks with libfaketime (LD_PRELOAD). The
  # thread checker's runtime reads the clock while it starts, before an
  # interposed library can, and the program hangs there: the label keeps the
  # test out of the thread-checked run.
  set_property(TEST node_process_epoch APPEND PROPERTY LABELS preload)
endif()

# The flood benchmark (flood.mjs: hostile connections by the thousand and a
# js-libp2p peer that behaves), run by scripts/bench beside the compiled ones.
if(PELLUM_BENCH AND NOT PELLUM_FUZZ AND NOT PELLUM_SANITIZE AND TARGET pellum-node)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/bench/flood_bench
       CONTENT "#!/bin/sh\n# Made by tests/interop/node/interop.cmake: the flood benchmark against this tree's node.\nPELLUM_NODE_BIN=$<TARGET_FILE:pellum-node> PELLUM_QUIC_FLOOD_BIN=$<TARGET_FILE:quic_handshake_flood> exec ${PROJECT_SOURCE_DIR}/tests/interop/node_modules/.bin/node ${PROJECT_SOURCE_DIR}/tests/interop/node/flood.mjs\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()

# Each behaviour of the swarm through pellum-node itself, against js-libp2p
# peers: one script a behaviour (its cases inside), each in the kind of
# private namespace it needs (multicast on loopback for mDNS, a global
# address on loopback for AutoNAT, one namespace a host for DCUtR).
if(PELLUM_TESTS AND NOT PELLUM_FUZZ AND TARGET pellum-node)
  set(interop_dir ${PROJECT_SOURCE_DIR}/tests/interop)
  foreach(entry "kad|netns-run" "mdns|mdns/netns-multicast-run" "autonat|autonat/netns-global-run"
                "dcutr|netns-run")
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 behaviour)
    list(GET entry 1 namespace)
    add_test(NAME node_process_${behaviour}
             COMMAND ${interop_dir}/${namespace} timeout 85 ${node_js} ${interop_dir}/${behaviour}/node.mjs)
    set_tests_properties(node_process_${behaviour} PROPERTIES LABELS "interop;node_process" TIMEOUT 90
                         ENVIRONMENT "PELLUM_NODE_BIN=$<TARGET_FILE:pellum-node>")
  endforeach()
endif()
