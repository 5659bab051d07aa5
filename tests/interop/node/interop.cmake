# pellum-node processes on loopback, with each other and with a js-libp2p
# peer, inside a private network namespace; bounded in time.
# Half-open QUIC handshakes by the dozen a second, for the flood test and
# the flood benchmark.
if((PELLUM_TESTS OR PELLUM_BENCH) AND NOT PELLUM_FUZZ AND TARGET pellum-node)
  pellum_test_peer(quic_handshake_flood SOURCES ${CMAKE_CURRENT_LIST_DIR}/quic_handshake_flood.cpp
                   LIBS pellum_p2p_quic)
  # Raw-yamux peers that buffer on the node, open request streams by the
  # hundred, or push identify without pause.
  pellum_test_peer(yamux_hostile SOURCES ${CMAKE_CURRENT_LIST_DIR}/yamux_hostile.cpp LIBS pellum_p2p_swarm)
endif()

# One node-process test: Node.js runs tests/interop/<SCRIPT> (with CASE as
# its argument, when given) inside a private network namespace (the
# tests/interop/<NAMESPACE> script, netns-run unless told), killed after
# SECONDS (110) and failed by ctest after TIMEOUT (120). The script finds
# pellum-node in PELLUM_NODE_BIN, beside the ENVIRONMENT entries given.
# COST, PROCESSORS and FLOOD as for pellum_js_interop_test.
function(pellum_node_process_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "FLOOD" "SCRIPT;CASE;NAMESPACE;SECONDS;TIMEOUT;COST;PROCESSORS" "ENVIRONMENT")
  if(NOT arg_NAMESPACE)
    set(arg_NAMESPACE netns-run)
  endif()
  if(NOT arg_SECONDS)
    set(arg_SECONDS 110)
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 120)
  endif()
  set(environment "PELLUM_NODE_BIN=$<TARGET_FILE:pellum-node>" ${arg_ENVIRONMENT})
  set(flood "")
  if(arg_FLOOD)
    set(flood FLOOD)
  endif()
  pellum_js_interop_test(${name} SCRIPT ${arg_SCRIPT} NAMESPACE ${arg_NAMESPACE} SECONDS ${arg_SECONDS}
                         TIMEOUT ${arg_TIMEOUT} COST "${arg_COST}" PROCESSORS "${arg_PROCESSORS}" ${flood}
                         ARGS ${arg_CASE})
  set_property(TEST ${name} APPEND PROPERTY LABELS node_process)
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${environment}")
endfunction()

if(PELLUM_TESTS AND NOT PELLUM_FUZZ AND TARGET pellum-node)
  foreach(case mesh flush stall crash)
    pellum_node_process_test(node_process_${case} SCRIPT node/mesh.mjs CASE ${case})
  endforeach()
  # QUIC both ways with a QUIC-only js-libp2p peer, under a flood of
  # half-open handshakes, and after a crowd of them.
  # The floods of handshakes compute all along (two slots each); the crowd
  # keeps most of a core busy.
  foreach(case inbound outbound flood crowd)
    set(share "")
    if(case STREQUAL "flood")
      set(share PROCESSORS 2)
    elseif(case STREQUAL "crowd")
      set(share FLOOD)
    endif()
    pellum_node_process_test(node_process_quic_${case} SCRIPT node/quic.mjs CASE ${case} ${share}
                             ENVIRONMENT "PELLUM_QUIC_FLOOD_BIN=$<TARGET_FILE:quic_handshake_flood>")
  endforeach()
  # Stalled TCP upgrades by the hundred a second, each from an address of its
  # own, while fresh js-libp2p peers come and ping.
  pellum_node_process_test(node_process_tcp_flood SCRIPT node/tcp_flood.mjs SECONDS 85 TIMEOUT 90
                           COST 36 PROCESSORS 2)
  # Raw-yamux peers that make the node buffer (a stuck writer, request
  # streams that send only their length, identify pushes without pause),
  # beside a js-libp2p peer that pings and takes gossip.
  foreach(case stuck requests identify)
    pellum_node_process_test(node_process_yamux_buffers_${case} SCRIPT node/yamux_buffers.mjs CASE ${case}
                             SECONDS 95 TIMEOUT 100 COST 50 PROCESSORS 2
                             ENVIRONMENT "PELLUM_YAMUX_HOSTILE_BIN=$<TARGET_FILE:yamux_hostile>")
  endforeach()
  # 96 connections from 6 addresses that never read, 40 s; then a fresh
  # js-libp2p peer pings, the memory comes back and SIGTERM ends the node.
  pellum_node_process_test(node_process_yamux_stalled SCRIPT node/yamux_stalled.mjs SECONDS 90 TIMEOUT 95
                           COST 60 FLOOD
                           ENVIRONMENT "PELLUM_YAMUX_HOSTILE_BIN=$<TARGET_FILE:yamux_hostile>")
  foreach(script jspeer verdicts publisher blobs epoch workspace api_load rebound mpp portfolio agent_search exempt)
    pellum_node_process_test(node_process_${script} SCRIPT node/${script}.mjs)
  endforeach()
  pellum_node_process_test(node_process_verdicts_busy SCRIPT node/verdicts.mjs CASE busy COST 24)
  # SIGTERM and SIGINT while bounties come: what the API showed is in the file.
  pellum_node_process_test(node_process_portfolio_sigterm SCRIPT node/portfolio.mjs CASE sigterm)
  # A flood fills a 2 MB day's envelope log; an honest agent's envelopes
  # still reach the app and the node behind, and after a restart the ones
  # left out of the log are still refused as replays.
  pellum_node_process_test(node_process_log_shares SCRIPT node/log_shares.mjs SECONDS 105 TIMEOUT 115
                           COST 45 PROCESSORS 2)
  # Gossip memory under peers that subscribe to huge topic names by the
  # thousand, and under peers that send large valid envelopes as fast as the
  # node takes them, beside honest peers that must not notice.
  foreach(case topics cache)
    pellum_node_process_test(node_process_gossip_memory_${case} SCRIPT node/gossip_memory.mjs CASE ${case}
                             COST 40 FLOOD)
  endforeach()
  # A default js-libp2p gossipsub peer that keeps the node outside its mesh
  # (D = 0) names messages otherwise than the node does: 40 s of envelopes
  # both ways, gossiped in both forms of ids; and the same peer relaying
  # three forged envelopes, which the node holds against it for a while.
  foreach(case outside relay)
    pellum_node_process_test(node_process_foreign_ids_${case} SCRIPT node/foreign_ids.mjs CASE ${case} COST 50)
  endforeach()
  # One raw peer floods the gossip queues (subscription churn, signed
  # garbage) while an honest pair pings and publishes through the node.
  foreach(case churn garbage)
    pellum_node_process_test(node_process_gossip_flood_${case} SCRIPT node/gossip_flood.mjs CASE ${case}
                             COST 45 FLOOD)
  endforeach()
  # The churn case decodes RPCs of 9,200 entries all along: the thread-checked
  # node, on the cores the other checked tests share, stalls for seconds
  # under it and the honest peer's connection monitor drops the node. The
  # label keeps it out of the thread-checked run; there the same queues are
  # run by the garbage case, and the subscription path by the topic-name
  # case of gossip_memory.mjs.
  set_property(TEST node_process_gossip_flood_churn APPEND PROPERTY LABELS unchecked)
  # The epoch test moves the nodes' clocks with libfaketime (LD_PRELOAD). The
  # thread checker's runtime reads the clock while it starts, before an
  # interposed library can, and the program hangs there: the label keeps the
  # test out of the thread-checked run.
  set_property(TEST node_process_epoch APPEND PROPERTY LABELS preload)
  # Nodes killed -9 and started again with their key, log directory and ports.
  foreach(case replay torn damaged salvage shared midnight)
    pellum_node_process_test(node_process_restart_${case} SCRIPT node/restart.mjs CASE ${case} SECONDS 150 TIMEOUT 160)
  endforeach()
  # The midnight case moves the node's clock with libfaketime, as the epoch test does.
  set_property(TEST node_process_restart_midnight APPEND PROPERTY LABELS preload)
  # The longest of those above, with about the seconds they take in the
  # slower of the two runs (COST: ctest starts them first).
  set_tests_properties(node_process_epoch PROPERTIES COST 61)
  set_tests_properties(node_process_quic_flood PROPERTIES COST 45)
  set_tests_properties(node_process_publisher PROPERTIES COST 39)
  set_tests_properties(node_process_mesh PROPERTIES COST 33)
  set_tests_properties(node_process_quic_crowd PROPERTIES COST 32)
  set_tests_properties(node_process_mpp PROPERTIES COST 20)
  # The long run: five nodes for five and a half minutes, longer than any
  # time limit a stream or a nonce mark could wrongly have. It waits on its
  # nodes' traffic far more than it computes, so it need not add its length
  # to a run: a high COST makes ctest start it first, beside the other
  # real-peer tests, and make test runs it beside its unit, fuzzing and
  # real-peer stages (label long, scripts/test). The label also keeps it out of the thread
  # checker's pass, where it would take its whole length once more to run the
  # code paths that the shorter node-process tests run there already.
  pellum_node_process_test(node_process_restart_long SCRIPT node/restart.mjs CASE long SECONDS 430 TIMEOUT 450)
  set_property(TEST node_process_restart_long APPEND PROPERTY LABELS long)
  set_tests_properties(node_process_restart_long PROPERTIES COST 100000)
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
  foreach(entry "kad|netns-run" "mdns|mdns/netns-multicast-run" "autonat|autonat/netns-global-run"
                "dcutr|netns-run")
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 behaviour)
    list(GET entry 1 namespace)
    pellum_node_process_test(node_process_${behaviour} SCRIPT ${behaviour}/node.mjs NAMESPACE ${namespace}
                             SECONDS 85 TIMEOUT 90)
  endforeach()
  set_tests_properties(node_process_autonat PROPERTIES COST 17)
endif()
