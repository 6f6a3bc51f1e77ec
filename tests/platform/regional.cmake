# The regional resource API, built into the test platform, and the harness's access to its
# control routes.
target_sources(test_platform PRIVATE regional.cc regional_store.cc)
target_sources(platform_harness PRIVATE regional_harness.cc)

tovra_test(platform_regional_test
  SOURCES regional_test.cc
  DEPS platform_harness test_platform testsupport k8s nlohmann_json::nlohmann_json)
