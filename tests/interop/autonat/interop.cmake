# Our AutoNAT against js-libp2p's @libp2p/autonat (this directory): the C++
# peer the script drives, and the ctest entry that runs it in a private
# network namespace with one global address on loopback. Included from
# p2p/CMakeLists.txt after the autonat module.
if(PELLUM_TESTS AND NOT PELLUM_FUZZ AND TARGET pellum_p2p_autonat)
  add_executable(autonat_interop_peer ${CMAKE_CURRENT_LIST_DIR}/autonat_peer.cpp)
  target_link_libraries(autonat_interop_peer PRIVATE pellum_p2p_autonat)
  pellum_test_program(autonat_interop_peer)
  pellum_js_interop_test(autonat_js_interop SCRIPT autonat/autonat.mjs NAMESPACE autonat/netns-global-run
                         SECONDS 115 TIMEOUT 120 ARGS $<TARGET_FILE:autonat_interop_peer>)
endif()
