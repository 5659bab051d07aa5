# Headless Chromium against the local API: CORS from an allowed and a foreign
# page, and the event stream over a browser WebSocket.
if(PELLUM_TESTS AND NOT PELLUM_FUZZ AND TARGET pellum_node_routes)
  add_executable(api_browser_server ${PROJECT_SOURCE_DIR}/tests/interop/api/browser_server.cpp)
  target_link_libraries(api_browser_server PRIVATE pellum_node_routes)
  pellum_test_program(api_browser_server)
  pellum_js_interop_test(api_browser_cors_and_streams SCRIPT api/browser.mjs SECONDS 100 TIMEOUT 120
                         ARGS $<TARGET_FILE:api_browser_server>)
endif()
