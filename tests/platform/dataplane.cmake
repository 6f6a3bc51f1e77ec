# The service and data-plane fakes, built into the test platform, and their
# tests over both transports.
find_package(fmt REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)

target_sources(test_platform PRIVATE backoffice_fake.cc backoffice_proxy.cc dataplane_fakes.cc)
target_link_libraries(test_platform PUBLIC api_dataplane api_sample_service fmt::fmt PkgConfig::RE2 httpserve)

tovra_test(platform_dataplane_test
  SOURCES dataplane_test.cc
  DEPS platform_harness api_dataplane grpchelper)
