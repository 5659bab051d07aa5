# Hole punching through real NATs with pellum-node processes (nat.mjs): a
# relay, NAT routers and the hosts behind them, each a network namespace of
# the test's own inside the private one netns-run makes; bounded in time.
# Included from node/CMakeLists.txt.
if(PELLUM_TESTS AND NOT PELLUM_FUZZ AND TARGET pellum-node)
  pellum_js_interop_test(dcutr_nat_interop SCRIPT dcutr/nat.mjs SECONDS 210 TIMEOUT 220 COST 29
                         ARGS $<TARGET_FILE:pellum-node>)
endif()
