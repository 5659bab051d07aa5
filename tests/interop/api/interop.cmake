# Headless Chromium against the local API: CORS from an allowed and a foreign
# page, and the event stream over a browser WebSocket.
if(PELLUM_TESTS AND NOT PELLUM_FUZZ AND TARGET pellum_node_routes)
  add_executable(api_browser_server ${PROJECT_SOURCE_DIR}/tests/interop/api/browser_server.cpp)
  target_link_libraries(api_browser_server PRIVATE pellum_node_routes)
  pellum_warnings(api_browser_server)
  add_test(NAME api_browser_cors_and_streams
           COMMAND ${PROJECT_SOURCE_DIR}/tests/interop/netns-run timeout 100
                   ${PROJECT_SOURCE_DIR}/tests/interop/node_modules/.bin/node
                   ${PROJECT_SOURCE_DIR}/tests/interop/api/browser.mjs $<TARGET_FILE:api_browser_server>)
  set_tests_properties(api_browser_cors_and_streams PROPERTIES LABELS interop TIMEOUT 120)
endif()
