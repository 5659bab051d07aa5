# Our DCUtR against js-libp2p's @libp2p/dcutr (this directory): the C++ peer
# the script drives, and the ctest entry that runs the script in a private
# network namespace, where it makes one namespace for each peer and a js
# circuit relay between them. Included from p2p/CMakeLists.txt after the
# dcutr module.
if(PELLUM_TESTS AND NOT PELLUM_FUZZ AND TARGET pellum_p2p_dcutr AND TARGET pellum_p2p_relay)
  add_executable(dcutr_interop_peer ${CMAKE_CURRENT_LIST_DIR}/dcutr_peer.cpp)
  target_link_libraries(dcutr_interop_peer PRIVATE pellum_p2p_dcutr pellum_p2p_relay)
  pellum_test_program(dcutr_interop_peer)
  pellum_js_interop_test(dcutr_js_interop SCRIPT dcutr/dcutr.mjs SECONDS 110 TIMEOUT 120
                         ARGS $<TARGET_FILE:dcutr_interop_peer>)
endif()
