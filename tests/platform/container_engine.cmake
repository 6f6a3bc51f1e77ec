# The container engine's API on a Unix socket, built into the test platform.
target_sources(test_platform PRIVATE container_engine.cc)

tovra_test(platform_container_engine_test
  SOURCES container_engine_test.cc
  DEPS platform_harness http testsupport nlohmann_json::nlohmann_json)
