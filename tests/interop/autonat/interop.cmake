# Our AutoNAT against js-libp2p's @libp2p/autonat (this directory): the C++
# peer the script drives, and the ctest entry that runs it in a private
# network namespace with one global address on loopback. Included from
# p2p/CMakeLists.txt after the autonat module.
if(PELLUM_TESTS AND NOT PELLUM_FUZZ AND TARGET pellum_p2p_autonat)
  add_executable(autonat_interop_peer ${CMAKE_CURRENT_LIST_DIR}/autonat_peer.cpp)
  target_link_libraries(autonat_interop_peer PRIVATE pellum_p2p_autonat)
  pellum_warnings(autonat_interop_peer)
  add_test(NAME autonat_js_interop
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/netns-global-run timeout 115
                   ${PROJECT_SOURCE_DIR}/tests/interop/node_modules/.bin/node
                   ${CMAKE_CURRENT_LIST_DIR}/autonat.mjs $<TARGET_FILE:autonat_interop_peer>)
  set_tests_properties(autonat_js_interop PROPERTIES LABELS interop TIMEOUT 120)
endif()
