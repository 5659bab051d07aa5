# mDNS tests: they multicast, so they run only in a private network namespace
# whose loopback carries multicast (netns-multicast-run beside this file).
# Included from p2p/CMakeLists.txt after the mdns module. The entry goes
# wherever the unit tests are built, the sanitizer tree included, and carries
# the unit label too: that tree is where make test runs its unit tests, and
# the program tree it runs the real-peer tests in builds none (with only the
# interop label, no run of make test ever sent an mDNS packet).
if(PELLUM_TESTS AND TARGET pellum_p2p_mdns_tests)
  add_test(NAME mdns_netns
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/netns-multicast-run timeout 100 $<TARGET_FILE:pellum_p2p_mdns_tests>)
  set_tests_properties(mdns_netns PROPERTIES LABELS "unit;interop" TIMEOUT 110)
endif()

# Our mDNS against js-libp2p's @libp2p/mdns.
if(PELLUM_TESTS AND NOT PELLUM_FUZZ AND TARGET pellum_p2p_mdns)
  add_executable(mdns_interop_peer ${CMAKE_CURRENT_LIST_DIR}/mdns_peer.cpp)
  target_link_libraries(mdns_interop_peer PRIVATE pellum_p2p_mdns)
  pellum_test_program(mdns_interop_peer)
  pellum_js_interop_test(mdns_js_interop SCRIPT mdns/mdns.mjs NAMESPACE mdns/netns-multicast-run
                         SECONDS 55 TIMEOUT 60 ARGS $<TARGET_FILE:mdns_interop_peer>)
endif()
