# mDNS tests: they multicast, so they run only in a private network namespace
# whose loopback carries multicast (netns-multicast-run beside this file).
# Included from p2p/CMakeLists.txt after the mdns module.
if(PELLUM_TESTS AND NOT PELLUM_FUZZ AND TARGET pellum_p2p_mdns_tests)
  add_test(NAME mdns_netns
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/netns-multicast-run timeout 100 $<TARGET_FILE:pellum_p2p_mdns_tests>)
  set_tests_properties(mdns_netns PROPERTIES LABELS interop TIMEOUT 110)
endif()
