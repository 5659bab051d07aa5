# pellum-node processes on loopback, with each other and with a js-libp2p
# peer, inside a private network namespace; bounded in time.
if(PELLUM_TESTS AND NOT PELLUM_FUZZ AND TARGET pellum-node)
  set(node_js ${PROJECT_SOURCE_DIR}/tests/interop/node_modules/.bin/node)
  foreach(case mesh flush stall crash)
    add_test(NAME node_process_${case}
             COMMAND ${PROJECT_SOURCE_DIR}/tests/interop/netns-run timeout 110 ${node_js}
                     ${PROJECT_SOURCE_DIR}/tests/interop/node/mesh.mjs ${case})
    set_tests_properties(node_process_${case} PROPERTIES LABELS interop TIMEOUT 120
                         ENVIRONMENT "PELLUM_NODE_BIN=$<TARGET_FILE:pellum-node>")
  endforeach()
  foreach(script jspeer verdicts blobs epoch rebound)
    add_test(NAME node_process_${script}
             COMMAND ${PROJECT_SOURCE_DIR}/tests/interop/netns-run timeout 110 ${node_js}
                     ${PROJECT_SOURCE_DIR}/tests/interop/node/${script}.mjs)
    set_tests_properties(node_process_${script} PROPERTIES LABELS interop TIMEOUT 120
                         ENVIRONMENT "PELLUM_NODE_BIN=$<TARGET_FILE:pellum-node>")
  endforeach()
endif()

# The flood benchmark (flood.mjs: hostile connections by the thousand and a
# js-libp2p peer that behaves), run by scripts/bench beside the compiled ones.
if(PELLUM_BENCH AND NOT PELLUM_FUZZ AND NOT PELLUM_SANITIZE AND TARGET pellum-node)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/bench/flood_bench
       CONTENT "#!/bin/sh\n# Made by tests/interop/node/interop.cmake: the flood benchmark against this tree's node.\nPELLUM_NODE_BIN=$<TARGET_FILE:pellum-node> exec ${PROJECT_SOURCE_DIR}/tests/interop/node_modules/.bin/node ${PROJECT_SOURCE_DIR}/tests/interop/node/flood.mjs\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()
