# Our DCUtR against js-libp2p's @libp2p/dcutr (this directory): the C++ peer
# the script drives, and the ctest entry that runs the script in a private
# network namespace, where it makes one namespace for each peer and a js
# circuit relay between them. Included from p2p/CMakeLists.txt after the
# dcutr module.
if(PELLUM_TESTS AND NOT PELLUM_FUZZ AND TARGET pellum_p2p_dcutr AND TARGET pellum_p2p_relay)
  add_executable(dcutr_interop_peer ${CMAKE_CURRENT_LIST_DIR}/dcutr_peer.cpp)
  target_link_libraries(dcutr_interop_peer PRIVATE pellum_p2p_dcutr pellum_p2p_relay)
  pellum_warnings(dcutr_interop_peer)
  add_test(NAME dcutr_js_interop
           COMMAND ${PROJECT_SOURCE_DIR}/tests/interop/netns-run timeout 110
                   ${PROJECT_SOURCE_DIR}/tests/interop/node_modules/.bin/node
                   ${CMAKE_CURRENT_LIST_DIR}/dcutr.mjs $<TARGET_FILE:dcutr_interop_peer>)
  set_tests_properties(dcutr_js_interop PROPERTIES LABELS interop TIMEOUT 120)
endif()
