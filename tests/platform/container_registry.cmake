# The container registry's management endpoint, built into the test platform, and the
# harness's access to its control routes.
target_sources(test_platform PRIVATE container_registry.cc)
pkg_check_modules(ZIP REQUIRED IMPORTED_TARGET libzip)
target_link_libraries(test_platform PUBLIC base64 PkgConfig::ZIP)
target_sources(platform_harness PRIVATE container_registry_harness.cc)
